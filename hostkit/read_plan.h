// Reading many gates in few requests. A controller answers a fetch only at
// the end of its cycle, so each request costs a cycle whatever its size: the
// plan groups the gates of a station that lie in one area (a data block, or
// the flags, inputs or outputs) into block reads of the driver, each gate
// then taking its part of the answer by the driver's own single-gate rules
// (kesta/host_abi/s5_value.h). A gate's value is the one a single read of it
// gives. A block the controller refuses is split until each refusal is
// pinned to the gates it covers; the plan keeps that split.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "driver_session.h"
#include "gate_ops.h"
#include "gate_value.h"

namespace kestatool {

// Neighbours with a gap of at most this many words share a request.
inline constexpr int32_t kDefaultMaxGapWords = 32;
// The largest request the driver carries: 2072 words, 4144 bytes.
inline constexpr int32_t kMaxPlanWords = kMaxBlockBytes / 2;

struct PlanOptions {
  // Negative: every gate a request of its own, the way of a plain host.
  int32_t maxGapWords = kDefaultMaxGapWords;
  int32_t maxWords = kMaxPlanWords;  // a block's limit, at most kMaxPlanWords
};

// One request: a block read of `count` units from `start` of an area (words
// of data block `db` for kind kKindWord, bytes for the flag, input and
// output kinds), or, with `single`, the single read of its one gate
// (station status, which needs no request, and whatever a block cannot
// hold).
struct PlanBlock {
  int32_t station = 0;
  int32_t kind = kKindWord;
  uint32_t db = 0;
  uint32_t start = 0;
  uint32_t count = 0;
  bool single = false;
  std::vector<size_t> gates;  // indexes into the planned gate list, by address
};

struct ReadPlan {
  std::vector<PlanBlock> blocks;
  // Requests that reach a controller (station status needs none).
  size_t Requests() const;
};

// Plans the reads of `gates`, checked gates (ParseGate). Blocks come in the
// order of the stations' first gates, then by area and address.
ReadPlan PlanReads(const std::vector<Gate>& gates, const PlanOptions& options);

struct PlannedRead {
  bool done = false;  // read (or given up) in this run
  Outcome outcome;
  uint8_t buffer[kSingleBufferSize] = {};  // as ReadGate fills it, when outcome.result is 0
};

// Carries out the plan: `out[i]` is what a single read of gates[i] gives.
// After a failed communication (the driver's 2) the station's remaining
// blocks are not tried and take the same outcome. A refused block is split
// in `plan` for good. Stops early, the rest marked interrupted, when the
// session's host cut a wait short or wants its requests to end. `progress`, when given, is called after
// each request, for a host that shows values as they come.
void ReadPlanned(DriverSession& session, const std::vector<Gate>& gates, ReadPlan* plan,
                 std::vector<PlannedRead>* out, const std::function<void()>& progress = {});

// "station 0A, DB 5, DW 0x10..0x2F (32 words): 12 gates" a line a block.
std::string DescribeBlock(const PlanBlock& block);

}  // namespace kestatool
