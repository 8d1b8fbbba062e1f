// The controller fed arbitrary request bytes: every request gets an answer
// that is an S5 answer header (plus the data of a fetch) or none at all with
// a reason, and nothing is read or written outside its memory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "controller.h"
#include "kesta/bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace s5sim;
  static Controller* controller = [] {
    ControllerConfig config;
    config.dbWords.fill(0);
    config.dbWords[1] = 8;
    config.dbWords[2] = 1;
    config.dbWords[10] = 2048;
    config.dbWords[255] = 65535;
    config.forcedErrors.push_back({kOrgDataBlock, 7, 9});
    config.forcedErrors.push_back({kOrgOutputs, -1, 4});
    return new Controller(config);
  }();
  // An exact copy, so reading past the request is seen.
  const std::vector<uint8_t> request(data, data + size);
  const std::vector<uint8_t> answer = controller->Handle(size ? request.data() : nullptr, size);
  const std::string line = DescribeExchange(size ? request.data() : nullptr, size, answer);
  if (line.empty()) std::abort();
  if (answer.empty()) {
    if (UnanswerableReason(size ? request.data() : nullptr, size).empty()) std::abort();
    return 0;
  }
  if (answer.size() < kHeaderSize || answer[0] != 'S' || answer[1] != '5') std::abort();
  const bool fetch = request[5] == kOpFetch;
  if (answer[5] != (fetch ? kOpFetchAnswer : kOpWriteAck)) std::abort();
  // Data only in a fetch answer without error, and exactly what was asked for.
  if (answer.size() > kHeaderSize) {
    if (!fetch || answer[8] != kErrNone) std::abort();
    const size_t unit = request[8] == kOrgDataBlock ? 2 : 1;
    if (answer.size() - kHeaderSize != size_t{kesta::GetBe16(request.data() + 12)} * unit) std::abort();
  }
  return 0;
}
