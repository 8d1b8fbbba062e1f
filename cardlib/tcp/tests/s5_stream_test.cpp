// The S5 stream framer on requests and answers: where a message ends, what
// it waits for, and what it refuses and when.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kesta/bytes.h"
#include "tcp/s5_stream.h"

namespace s5tcp {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Header(uint8_t op, uint8_t org, uint16_t length, uint8_t error = 0) {
  Bytes h = {'S', '5', 0x10, 0x01, 0x03, op, 0x03, 0x08, org, 7, 0, 0, 0, 0, 0xFF, 0x02};
  kesta::PutBe16(h.data() + kS5AtLength, length);
  if (op == kS5OpFetchAnswer || op == kS5OpWriteAck) h[kS5AtError] = error;
  return h;
}

Bytes With(Bytes b, size_t extra) {
  b.resize(b.size() + extra, 0xA5);
  return b;
}

// Every prefix shorter than the message waits for more; the whole message,
// also with the next one's bytes behind it, is found at its length.
void ExpectFramedAt(const Bytes& message, size_t length, bool answer, const S5AnswerShape& shape) {
  auto find = [&](const Bytes& b, size_t n) {
    return answer ? S5FindAnswer(shape, b.data(), n) : S5FindRequest(b.data(), n);
  };
  for (size_t n = 0; n < length; ++n) {
    ASSERT_EQ(find(message, n).status, S5Status::kNeedMore) << "prefix of " << n;
  }
  Bytes more = message;
  more.insert(more.end(), {'S', '5', 0x10});
  const S5Found f = find(more, more.size());
  ASSERT_EQ(f.status, S5Status::kComplete);
  EXPECT_EQ(f.length, length);
}

TEST(S5Stream, RequestsEndWhereTheirHeaderSays) {
  struct Case {
    const char* name;
    Bytes bytes;
    size_t length;
  } const cases[] = {
      {"fetch DB: header only", Header(kS5OpFetch, 1, 100), 16},
      {"write DB: words", With(Header(kS5OpWrite, 1, 3), 6), 22},
      {"write flags: bytes", With(Header(kS5OpWrite, 2, 3), 3), 19},
      {"write inputs", With(Header(kS5OpWrite, 3, 1), 1), 17},
      {"write outputs", With(Header(kS5OpWrite, 4, 2), 2), 18},
      {"write peripheral bytes", With(Header(kS5OpWrite, 5, 2), 2), 18},
      {"write counters: words", With(Header(kS5OpWrite, 6, 2), 4), 20},
      {"write timers: words", With(Header(kS5OpWrite, 7, 1), 2), 18},
      {"write of length 0", Header(kS5OpWrite, 1, 0), 16},
      {"largest write", With(Header(kS5OpWrite, 1, 65535), 131070), 16 + 131070},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ExpectFramedAt(k.bytes, k.length, false, {});
  }
}

TEST(S5Stream, AnswersEndWhereTheRequestSaysUnlessTheyCarryAnError) {
  struct Case {
    const char* name;
    Bytes request;
    Bytes answer;
    size_t length;
  } const cases[] = {
      {"fetch DB words", Header(kS5OpFetch, 1, 4), With(Header(kS5OpFetchAnswer, 0, 0), 8), 24},
      {"fetch flag bytes", Header(kS5OpFetch, 2, 5), With(Header(kS5OpFetchAnswer, 0, 0), 5), 21},
      {"fetch of length 0", Header(kS5OpFetch, 1, 0), Header(kS5OpFetchAnswer, 0, 0), 16},
      {"fetch with error 3: no data", Header(kS5OpFetch, 1, 400), Header(kS5OpFetchAnswer, 0, 0, 3), 16},
      {"write ack", With(Header(kS5OpWrite, 1, 2), 4), Header(kS5OpWriteAck, 0, 0), 16},
      {"write ack with error", Header(kS5OpWrite, 1, 2), Header(kS5OpWriteAck, 0, 0, 2), 16},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    S5AnswerShape shape;
    S5Found why;
    ASSERT_TRUE(S5ExpectAnswer(k.request.data(), k.request.size(), &shape, &why)) << why.why;
    ExpectFramedAt(k.answer, k.length, true, shape);
  }
}

// A stream that cannot be S5 is refused on the first byte that shows it,
// without waiting for the rest of a header that may never come.
TEST(S5Stream, MalformedHeadersAreRefusedAsSoonAsTheyShow) {
  Bytes badLength = Header(kS5OpFetch, 1, 1);
  badLength[kS5AtHeaderLength] = 0x0F;
  Bytes tpkt = {0x03, 0x00, 0x00, 0x16, 0x02, 0xF0};
  struct Case {
    const char* name;
    Bytes bytes;
    size_t refusedAt;  // the shortest prefix refused
    S5Fault fault;
    uint8_t value;
  } const cases[] = {
      {"a TPKT", tpkt, 1, S5Fault::kNotS5, 0x03},
      {"S then not 5", Bytes{'S', '7', 0x10}, 2, S5Fault::kNotS5, '7'},
      {"header length 15", badLength, 6, S5Fault::kHeaderLength, 0x0F},
      {"op code 9", Header(9, 1, 1), 6, S5Fault::kUnknownOp, 9},
      {"an answer where a request belongs", Header(kS5OpFetchAnswer, 1, 1), 6, S5Fault::kUnknownOp, 6},
      {"write to org 9", With(Header(kS5OpWrite, 9, 1), 2), 16, S5Fault::kUnknownOrg, 9},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    for (size_t n = 0; n < k.refusedAt; ++n) {
      ASSERT_EQ(S5FindRequest(k.bytes.data(), n).status, S5Status::kNeedMore) << "prefix of " << n;
    }
    const S5Found f = S5FindRequest(k.bytes.data(), k.refusedAt);
    ASSERT_EQ(f.status, S5Status::kMalformed);
    EXPECT_EQ(f.fault, k.fault);
    EXPECT_EQ(f.value, k.value);
    EXPECT_NE(std::string(f.why), "");
  }
}

TEST(S5Stream, AnswersOfTheWrongKindAndUnmeasurableRequestsAreRefused) {
  S5AnswerShape fetch;
  S5Found f;
  ASSERT_TRUE(S5ExpectAnswer(Header(kS5OpFetch, 1, 2).data(), 16, &fetch, &f));
  const Bytes ack = Header(kS5OpWriteAck, 0, 0);
  f = S5FindAnswer(fetch, ack.data(), ack.size());
  EXPECT_EQ(f.status, S5Status::kMalformed);
  EXPECT_EQ(f.fault, S5Fault::kAnswerMismatch);
  const Bytes request = Header(kS5OpFetch, 1, 2);
  f = S5FindAnswer(fetch, request.data(), request.size());
  EXPECT_EQ(f.fault, S5Fault::kUnknownOp) << "a request is no answer";

  Bytes cut = Header(kS5OpFetch, 1, 2);
  cut.pop_back();
  struct Case {
    const char* name;
    Bytes request;
  } const refused[] = {
      {"shorter than a header", cut},
      {"fetch from org 0", Header(kS5OpFetch, 0, 2)},
      {"not S5", Bytes(16, 'x')},
  };
  for (const Case& k : refused) {
    SCOPED_TRACE(k.name);
    S5AnswerShape shape;
    EXPECT_FALSE(S5ExpectAnswer(k.request.data(), k.request.size(), &shape, &f));
    EXPECT_EQ(f.status, S5Status::kMalformed);
  }
}

}  // namespace
}  // namespace s5tcp
