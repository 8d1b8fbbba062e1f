// The card library's H1 transport: ISO 8073 class 4 in raw Ethernet frames
// on a named interface, for station map lines "h1:IFACE". Connections to a
// station go out with the station address as destination, the direction
// TSAP as calling and the station TSAP as called TSAP.
#pragma once

#include <cstdint>

#include "backend.h"

namespace h1eth {

// H1 connections are numbered apart from the ISO-on-TCP ones.
inline constexpr uint16_t kFirstNumber = 0x1001;

extern const h1tcp::Backend kBackend;

// The process is ending and its other threads are gone already (Windows
// ends them before it tells the library): the interfaces are left to the
// process's end, their workers neither joined nor their locks taken.
void AbandonAtProcessExit();

}  // namespace h1eth
