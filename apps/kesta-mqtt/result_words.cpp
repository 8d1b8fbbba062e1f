#include "result_words.h"

#include <cstdlib>

#include "status_words.h"

namespace mqttgw {
namespace {

// Card statuses after which the station could not be reached at all.
constexpr unsigned kUnreachable[] = {22, 23, 24, 25, 26, 27, 33, 51, 52, 53};
constexpr unsigned kReceiveTimeout = 32;

// The number at the end of a token: "fhlr32" 32, "iRc= 23" 23.
unsigned TrailingNumber(const std::string& token) {
  size_t at = token.size();
  while (at > 0 && token[at - 1] >= '0' && token[at - 1] <= '9') --at;
  return static_cast<unsigned>(std::strtoul(token.c_str() + at, nullptr, 10));
}

bool IsUnreachable(unsigned status) {
  for (const unsigned s : kUnreachable) {
    if (s == status) return true;
  }
  return false;
}

// The first number of the driver's lines that says what went wrong, in words.
std::string PlainWords(const kestatool::Outcome& o, const std::string& stationMap) {
  const auto meanings = kestatool::FindMeanings(o.reason, stationMap);
  for (const kestatool::NumberMeaning& m : meanings) {
    if (m.token.starts_with("S5err")) return "controller refused: " + m.words;
  }
  for (const kestatool::NumberMeaning& m : meanings) {
    if (m.token.starts_with("rc")) continue;  // the card library's call result: the status says more
    const unsigned status = TrailingNumber(m.token);
    if (status == kReceiveTimeout) return "controller did not answer in time";
    if (IsUnreachable(status)) return "station unreachable: " + m.words;
    return "communication failed: " + m.words;
  }
  if (o.result == 1) return "controller refused the request";
  return "communication failed";
}

}  // namespace

AnswerWords WordsFor(const kestatool::Outcome& o, bool write, const std::string& stationMap) {
  AnswerWords w;
  if (o.result == 0) return w;
  w.reason = PlainWords(o, stationMap);
  if (write && kestatool::WriteMayHaveLanded(o)) w.reason += "; the write may still have been carried out";
  w.detail = o.reason.empty() ? "the driver answered " + std::to_string(o.result)
                              : kestatool::Annotate(o.reason, stationMap);
  return w;
}

}  // namespace mqttgw
