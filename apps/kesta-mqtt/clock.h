// The gateway's two clocks: a steady one for cycles, ages and timeouts, and
// the wall clock for the time stamps of its messages.
#pragma once

#include <cstdint>
#include <string>

namespace mqttgw {

// Microseconds of the steady clock.
int64_t NowUs();

// UTC with milliseconds: "2026-05-04T10:11:12.345Z".
std::string IsoNow();

}  // namespace mqttgw
