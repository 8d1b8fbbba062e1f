// The card library's H1 connections: ISO 8073 class 4 in raw Ethernet
// frames on a named interface, for station map lines "h1:IFACE". The
// entries of h1tcp.cpp hand connections whose numbers are in the H1 range
// over to these functions; the statuses are those of h1tcp.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace h1eth {

// H1 connections are numbered apart from the ISO-on-TCP ones.
inline constexpr uint16_t kFirstNumber = 0x1001;
inline constexpr uint16_t kConnections = 256;
inline bool IsH1Number(uint16_t number) {
  return number >= kFirstNumber && number < kFirstNumber + kConnections;
}

// Opens the connection the connect block describes on `interfaceName`:
// destination the block's station address, calling TSAP the direction
// TSAP, called TSAP the station TSAP. Writes the connection number into
// the block and returns 0, or returns the failure's status.
uint16_t Connect(const char* interfaceName, uint8_t* connectBlock, uint32_t connectTimeoutMs);
// One piece of a message; `more` when more pieces follow.
uint16_t Send(uint16_t number, bool more, const uint8_t* data, size_t length,
              uint32_t connectTimeoutMs);
// The next piece of the next message, at most `room` bytes: 0 when the
// message ends with it, 12 when more follows, else a failure.
uint16_t Receive(uint16_t number, uint8_t* data, size_t room, size_t* filled,
                 uint32_t receiveTimeoutMs);
// 0, or 30 for an unknown number.
uint16_t Stop(uint16_t number);
// Ends every H1 connection and closes the interfaces.
void CloseAll();
// The process is ending and its other threads are gone already (Windows
// ends them before it tells the library): the interfaces are left to the
// process's end, their workers neither joined nor their locks taken.
void AbandonAtProcessExit();

}  // namespace h1eth
