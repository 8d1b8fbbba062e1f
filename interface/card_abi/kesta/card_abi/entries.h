// The card library's eight entry points as the driver binds them by name,
// and the status words of its blocks that the driver acts on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kesta/callconv.h"

namespace kesta {

using H1DriverOpenFn = uint16_t(KESTA_WINAPI*)();
using H1DriverCloseFn = uint16_t(KESTA_WINAPI*)();
using H1StarteVerbindungKarteFn = uint16_t(KESTA_WINAPI*)(void* connectBlock);
using H1StoppeVerbindungFn = uint16_t(KESTA_WINAPI*)(uint16_t connection);
using H1SendeDatenFn = uint16_t(KESTA_WINAPI*)(void* transferBlock);
using H1LeseDatenFn = uint16_t(KESTA_WINAPI*)(void* transferBlock);
using H1HoleStandardwerteFn = uint16_t(KESTA_WINAPI*)(void* defaultsBlock);
using H1SetzeStandardwerteFn = uint16_t(KESTA_WINAPI*)(void* defaultsBlock);

// One set of bound entries, in the order of kH1EntryNames.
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

// The exported names, in the order the driver looks them up.
inline constexpr size_t kH1EntryCount = 8;
inline constexpr const char* kH1EntryNames[kH1EntryCount] = {
    "H1DriverOpen",       "H1DriverClose", "H1StarteVerbindungKarte", "H1StoppeVerbindung",
    "H1SendeDaten",       "H1LeseDaten",   "H1HoleStandardwerte",     "H1SetzeStandardwerte",
};

// Status words read from a block after a call whose result was 0.
inline constexpr uint16_t kH1StatusDone = 0;
inline constexpr uint16_t kH1StatusAllConnectionsUsed = 2;  // connect
inline constexpr uint16_t kH1StatusBusy = 3;                // connect, send, receive
inline constexpr uint16_t kH1StatusMoreData = 12;           // receive

}  // namespace kesta
