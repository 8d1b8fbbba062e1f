// S5 Fetch/Write straight on a TCP stream, as the Ethernet modules serve it
// on their "passive fetch" and "passive write" ports: no TPKT, no COTP, the
// 16-byte S5 header is the only framing. These functions find where one
// message ends in the bytes received so far. They own no socket and no
// clock, read only inside the buffer given, and reject a header that cannot
// be S5 as soon as the bytes that show it have arrived.
#pragma once

#include <cstddef>
#include <cstdint>

namespace s5tcp {

inline constexpr size_t kS5HeaderBytes = 16;
// A length field counts at most 65535 units of at most two bytes.
inline constexpr size_t kS5MaxDataBytes = 2 * 65535;
inline constexpr size_t kS5MaxMessage = kS5HeaderBytes + kS5MaxDataBytes;

// Op codes of requests and their answers.
inline constexpr uint8_t kS5OpWrite = 3;
inline constexpr uint8_t kS5OpWriteAck = 4;
inline constexpr uint8_t kS5OpFetch = 5;
inline constexpr uint8_t kS5OpFetchAnswer = 6;

// Header bytes.
inline constexpr size_t kS5AtHeaderLength = 2;
inline constexpr size_t kS5AtOpCode = 5;
inline constexpr size_t kS5AtOrg = 8;
inline constexpr size_t kS5AtError = 8;  // answers: the S5 error number
inline constexpr size_t kS5AtLength = 12;

enum class S5Status {
  kNeedMore,   // no whole message yet: receive more
  kComplete,   // `length` bytes are one message
  kMalformed,  // the bytes cannot be S5; `fault` and `why` say why
};

enum class S5Fault {
  kNone,
  kNotS5,          // the first two bytes are not "S5"
  kUnknownOp,      // an op code that is not expected here
  kHeaderLength,   // byte 2 is not 16
  kUnknownOrg,     // a write to an org id whose unit is not known: its data cannot be measured
  kAnswerMismatch, // an answer of the other operation
};

struct S5Found {
  S5Status status = S5Status::kNeedMore;
  size_t length = 0;          // kComplete
  S5Fault fault = S5Fault::kNone;
  const char* why = "";       // kMalformed: a fixed text
  uint8_t value = 0;          // kMalformed: the offending byte
};

// Bytes per unit of a length field for `org`: 2 for data blocks, counters
// and timers (words), 1 for flags, inputs, outputs and the peripheral area
// (bytes); 0 for an org id not known.
size_t S5UnitBytes(uint8_t org);

// One request at the start of `data`: a fetch is its header, a write its
// header and the data its length field covers.
S5Found S5FindRequest(const uint8_t* data, size_t size);

// What the answer to a request carries: its op code and the data bytes of a
// successful answer.
struct S5AnswerShape {
  uint8_t op = 0;
  size_t dataBytes = 0;
};

// The answer a request header asks for; false (with `*found` malformed)
// when `request` is no whole request header the framer could measure.
bool S5ExpectAnswer(const uint8_t* request, size_t size, S5AnswerShape* shape, S5Found* found);

// One answer of `shape` at the start of `data`. An answer whose error number
// is not 0 is its header alone.
S5Found S5FindAnswer(const S5AnswerShape& shape, const uint8_t* data, size_t size);

}  // namespace s5tcp
