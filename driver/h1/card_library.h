// The card library's entry points as this process has bound them: written by
// LoadH1DLLs at ColdStart and shared by every VPI of the process.
#pragma once

#include <atomic>
#include <cstdint>

#include "kesta/card_abi/entries.h"

namespace kesta {

// A host may run its VPIs on threads of their own, so one VPI's ColdStart can
// bind the entries while another VPI calls through them: each entry is an
// atomic pointer, and a call loads it once (`g_h1.H1SendeDaten.load()(block)`).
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

// Wait before the single repeat of a busy call, and after a busy connect.
inline constexpr uint32_t kBusyWaitMs = 100;

}  // namespace kesta
