// A TCP stream of S5 messages in pieces: the first byte says whether it
// holds requests or answers (to the request in the next 16 bytes) and where
// each piece ends. Whatever the bytes, a found message lies inside what was
// given, a longer prefix never changes a found length, and a refusal stays
// a refusal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tcp/s5_stream.h"

namespace {

using namespace s5tcp;

S5Found Find(bool answers, const S5AnswerShape& shape, const uint8_t* data, size_t size) {
  return answers ? S5FindAnswer(shape, data, size) : S5FindRequest(data, size);
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool answers = (data[0] & 1) != 0;
  const size_t step = 1 + (data[0] >> 1);
  ++data;
  --size;
  S5AnswerShape shape;
  if (answers) {
    S5Found why;
    if (size < kS5HeaderBytes) return 0;
    if (!S5ExpectAnswer(data, kS5HeaderBytes, &shape, &why)) {
      Check(why.status == S5Status::kMalformed);
      return 0;
    }
    Check(shape.dataBytes <= kS5MaxDataBytes);
    data += kS5HeaderBytes;
    size -= kS5HeaderBytes;
  }
  // Message after message, each looked at in growing prefixes.
  while (size > 0) {
    S5Found last;
    size_t n = 0;
    for (;;) {
      n = n + step < size ? n + step : size;
      const S5Found f = Find(answers, shape, data, n);
      Check(f.status != S5Status::kComplete || (f.length >= kS5HeaderBytes && f.length <= n &&
                                                f.length <= kS5MaxMessage));
      Check(last.status == S5Status::kNeedMore || (f.status == last.status && f.length == last.length));
      last = f;
      if (n == size) break;
    }
    if (last.status != S5Status::kComplete) return 0;
    data += last.length;
    size -= last.length;
  }
  return 0;
}
