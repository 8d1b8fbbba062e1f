// The H1 card library's eight entry points, bound by ColdStart and shared by
// every VPI of the process, and the status words the driver acts on.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/callconv.h"

namespace kesta {

using H1DriverOpenFn = uint16_t(KESTA_WINAPI*)();
using H1DriverCloseFn = uint16_t(KESTA_WINAPI*)();
using H1StarteVerbindungKarteFn = uint16_t(KESTA_WINAPI*)(void* connectBlock);
using H1StoppeVerbindungFn = uint16_t(KESTA_WINAPI*)(uint16_t connection);
using H1SendeDatenFn = uint16_t(KESTA_WINAPI*)(void* transferBlock);
using H1LeseDatenFn = uint16_t(KESTA_WINAPI*)(void* transferBlock);
using H1HoleStandardwerteFn = uint16_t(KESTA_WINAPI*)(void* defaultsBlock);
using H1SetzeStandardwerteFn = uint16_t(KESTA_WINAPI*)(void* defaultsBlock);

struct H1Entries {
  H1DriverOpenFn H1DriverOpen;
  H1DriverCloseFn H1DriverClose;
  H1StarteVerbindungKarteFn H1StarteVerbindungKarte;
  H1StoppeVerbindungFn H1StoppeVerbindung;
  H1SendeDatenFn H1SendeDaten;
  H1LeseDatenFn H1LeseDaten;
  H1HoleStandardwerteFn H1HoleStandardwerte;
  H1SetzeStandardwerteFn H1SetzeStandardwerte;
};

// The process-wide entry points, written by LoadH1DLLs. A host may run its
// VPIs on threads of their own, so one VPI's ColdStart can bind the entries
// while another VPI calls through them: each entry is an atomic pointer, and
// a call loads it once (`g_h1.H1SendeDaten.load()(block)`).
struct SharedH1Entries {
  std::atomic<H1DriverOpenFn> H1DriverOpen{nullptr};
  std::atomic<H1DriverCloseFn> H1DriverClose{nullptr};
  std::atomic<H1StarteVerbindungKarteFn> H1StarteVerbindungKarte{nullptr};
  std::atomic<H1StoppeVerbindungFn> H1StoppeVerbindung{nullptr};
  std::atomic<H1SendeDatenFn> H1SendeDaten{nullptr};
  std::atomic<H1LeseDatenFn> H1LeseDaten{nullptr};
  std::atomic<H1HoleStandardwerteFn> H1HoleStandardwerte{nullptr};
  std::atomic<H1SetzeStandardwerteFn> H1SetzeStandardwerte{nullptr};

  H1Entries Load() const;
  void Store(const H1Entries& entries);
};
static_assert(std::atomic<H1SendeDatenFn>::is_always_lock_free);

extern SharedH1Entries g_h1;

// Status words read from a block after a call whose result was 0.
inline constexpr uint16_t kH1StatusDone = 0;
inline constexpr uint16_t kH1StatusAllConnectionsUsed = 2;  // connect
inline constexpr uint16_t kH1StatusBusy = 3;                // connect, send, receive
inline constexpr uint16_t kH1StatusMoreData = 12;           // receive

// Wait before the single repeat of a busy call, and after a busy connect.
inline constexpr uint32_t kBusyWaitMs = 100;

}  // namespace kesta
