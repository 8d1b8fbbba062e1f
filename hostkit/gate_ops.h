// One gate as the host handles it: its address text, the gate type, the
// fields the driver encoded from the text, and the calls that check, read
// and write it. Each call reports the driver's result and what it logged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver_session.h"
#include "gate_types.h"

namespace kestatool {

struct Gate {
  std::string address;  // as the user wrote it
  int32_t gateType = kTypeWord;
  bool typeGiven = false;  // --type or the gate list named it
  GateFields fields;
};

struct Outcome {
  int32_t result = 0;  // the driver's 0, 1 or 2
  std::string reason;  // the driver's lines of this request, joined, or kesta's own words
  std::vector<LogLine> lines{};  // the driver's lines of this request
  // Failed because Ctrl-C or SIGTERM cut the wait for the controller short:
  // not the controller's failure, and the answer is not known.
  bool interrupted = false;
};

// SingleAddressParser (or BlockAddressParser for the first gate of a block).
// Without a given type the single check runs with the word type first and,
// when the driver refuses that type for the decoded kind, once more with the
// type that fits; only the last run's lines are shown.
Outcome ParseGate(DriverSession& session, Gate& gate, bool block);

// `buffer`: kSingleBufferSize bytes for a single gate, count elements of
// BlockElementSize bytes for a block.
Outcome ReadGate(DriverSession& session, const Gate& gate, uint8_t* buffer);
Outcome ReadBlock(DriverSession& session, const Gate& gate, int32_t count, uint8_t* buffer);
Outcome WriteGate(DriverSession& session, const Gate& gate, uint8_t* buffer);
Outcome WriteBlock(DriverSession& session, const Gate& gate, int32_t count, uint8_t* buffer);

// True when a failed write's request may have reached the controller: it
// went out and only its acknowledgement is missing or unreadable (a receive
// timeout, a connection lost while waiting). Such a write may still have
// been carried out.
bool WriteMayHaveLanded(const Outcome& outcome);

// The station status gate of a station, "Sxx", as the driver encodes it.
Gate StationStatusGate(int32_t station);

// The I/O record of a checked gate, for `count` elements at `data`. It points
// at gate.address, which must outlive it.
kesta::IoRecord IoRecordFor(const Gate& gate, int32_t count, uint8_t* data);

// For hosts that keep no log per request (the end-to-end tests, soak and
// the benchmark): the driver's bare results. PrepareIo checks `address`
// with the gate type given (BlockAddressParser for a block) and fills `io`,
// which points at `address`; the driver's result.
int32_t PrepareIo(DriverSession& session, const std::string& address, int32_t gateType, int32_t count,
                  bool block, kesta::IoRecord* io);
// PrepareIo and then the read or write; a refused check gives 100 + its result.
int32_t ReadOnce(DriverSession& session, const std::string& address, int32_t gateType, int32_t count,
                 bool block, uint8_t* data);
int32_t WriteOnce(DriverSession& session, const std::string& address, int32_t gateType, int32_t count,
                  bool block, uint8_t* data);

}  // namespace kestatool
