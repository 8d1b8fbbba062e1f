// The simulator for a test (started on port 0 and stopped by its pid, from
// the shared test support) and the card library's station map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "child_process.h"

namespace e2e {

using posix_test::SimProcess;

// The ports of the simulator's plain-TCP listeners (its "(plain TCP)"
// lines), in the order of its --tcp options; waits up to 5 s for `count`.
std::vector<uint16_t> PlainTcpPorts(SimProcess* sim, size_t count);

// Writes the card library's station map and points H1TCP_CONFIG at it.
void WriteStationMap(const std::string& path, const std::string& lines);

}  // namespace e2e
