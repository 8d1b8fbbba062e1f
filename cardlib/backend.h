// A transport of the card library behind the eight entries. The entries
// (entries.cpp) own the connection numbers, the connect-block check and
// what a failed connection does next; a backend carries one connection per
// slot of its own and knows its map-line syntax. Every backend is one row
// of kBackends (backends.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "station_map.h"

namespace h1tcp {

// The longest TSAP a connect block may carry.
inline constexpr size_t kMaxConnectTsap = kMaxTargetTsap;

// What a connect block asks for, checked: the station and both TSAPs (the
// direction TSAP calling, the station TSAP called).
struct ConnectRequest {
  uint8_t mac[6] = {};
  uint8_t calling[kMaxConnectTsap] = {};
  uint8_t callingLength = 0;
  uint8_t called[kMaxConnectTsap] = {};
  uint8_t calledLength = 0;
};

// The library's timeouts as H1SetzeStandardwerte last set them.
struct Timeouts {
  uint32_t receiveMs = 0;
  uint32_t sendMs = 0;
  uint32_t connectMs = 0;
};

// A receive call's outcome: its status (0 the message ended, 12 more
// follows, else a failure), the bytes delivered, and the status of a
// failure that ended the connection (0 while it works). A failure after
// some data comes as status 12 with that data; the entries report it with
// the next call.
struct ReceiveResult {
  uint16_t status = 0;
  size_t filled = 0;
  uint16_t failure = 0;
};

struct Backend {
  // Connection numbers of this backend: firstNumber up to firstNumber +
  // kMaxConnections - 1 (below 0x8000, whose bit says "more pieces").
  uint16_t firstNumber;
  // The map-line syntax: whether the target text (behind "=") is this
  // backend's, and its parse into `out` up to the end of the line.
  bool (*ownsTarget)(const char* text);
  bool (*parseTarget)(const char* text, StationTarget* out);
  // H1DriverOpen and H1DriverClose (after every connection is closed);
  // either may be null.
  uint16_t (*start)();
  void (*shutdown)();
  // Opens the slot's connection by `deadlineMs`; 0 or a connect status.
  // Also the reconnect of a slot whose connection failed.
  uint16_t (*connect)(uint16_t slot, const StationTarget& target, const ConnectRequest& request,
                      uint64_t deadlineMs, const Timeouts& timeouts);
  // Between messages: 0 when the connection may carry the next one, else
  // the status that ends it (the backend has closed its side).
  uint16_t (*idleStatus)(uint16_t slot);
  // One piece of a message, `more` when pieces follow: 0, or the status of
  // the failure that ended the connection.
  uint16_t (*send)(uint16_t slot, const uint8_t* data, size_t length, bool more,
                   const Timeouts& timeouts);
  ReceiveResult (*receive)(uint16_t slot, uint8_t* data, size_t room, const Timeouts& timeouts);
  // The caller is done with the slot: its connection ends.
  void (*close)(uint16_t slot);
};

// The transports, one row each. A map target belongs to the first row that
// owns it; ISO-on-TCP owns every target and stands last.
extern const Backend* const kBackends[];
extern const size_t kBackendCount;
inline constexpr size_t kMaxBackends = 4;

// For a backend's own tests: takes a free number of the backend at
// `backendIndex` as entries.cpp does at connect, without connecting.
// Returns the number and its slot, or 0 when every number is in use.
uint16_t TakeConnectionNumber(size_t backendIndex, uint16_t* slot);

}  // namespace h1tcp
