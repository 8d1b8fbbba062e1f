// The words of a /result answer: a reason that starts with what happened,
// in plain words a flow author can show ("controller did not answer in
// time"), taken from the driver's result and the card status or S5 error in
// its lines; the driver's own text goes beside it as the detail.
#pragma once

#include <string>

#include "gate_ops.h"

namespace mqttgw {

struct AnswerWords {
  std::string reason;  // empty for a write that was done
  std::string detail;  // the driver's lines, with the meaning of each number
  bool operator==(const AnswerWords&) const = default;
};

// For a request whose outcome is `o`; `write` adds, for a write whose request
// may have reached the controller, that it may still have been carried out.
// `stationMap` is the file the card library reads its station map from.
AnswerWords WordsFor(const kestatool::Outcome& o, bool write, const std::string& stationMap);

}  // namespace mqttgw
