#include "tcp/s5_stream.h"

#include "kesta/bytes.h"

namespace s5tcp {

namespace {

// The op code is the last byte the checks need before the whole header.
constexpr size_t kPrefixBytes = kS5AtOpCode + 1;

struct OrgUnit {
  uint8_t org;
  uint8_t bytes;
};

// Org ids of the request header: 1 data block, 2 flags, 3 inputs, 4 outputs,
// 5 peripheral I/O, 6 counters, 7 timers. Data blocks, counters and timers
// count in words, the rest in bytes.
constexpr OrgUnit kOrgUnits[] = {{1, 2}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 2}, {7, 2}};

S5Found Malformed(S5Fault fault, const char* why, uint8_t value) {
  S5Found f;
  f.status = S5Status::kMalformed;
  f.fault = fault;
  f.why = why;
  f.value = value;
  return f;
}

S5Found Complete(size_t length) {
  S5Found f;
  f.status = S5Status::kComplete;
  f.length = length;
  return f;
}

// "S5" on the first bytes, then one of `ops` and a header length of 16,
// judged as soon as the bytes are there. kNeedMore when all is well so far.
S5Found CheckHeader(const uint8_t* data, size_t size, uint8_t opA, uint8_t opB) {
  if (size >= 1 && data[0] != 'S') return Malformed(S5Fault::kNotS5, "no \"S5\" at the start", data[0]);
  if (size >= 2 && data[1] != '5') return Malformed(S5Fault::kNotS5, "no \"S5\" at the start", data[1]);
  if (size < kPrefixBytes) return {};
  const uint8_t op = data[kS5AtOpCode];
  if (op != opA && op != opB) return Malformed(S5Fault::kUnknownOp, "unknown op code", op);
  const uint8_t headerLength = data[kS5AtHeaderLength];
  if (headerLength != kS5HeaderBytes) {
    return Malformed(S5Fault::kHeaderLength, "header length is not 16", headerLength);
  }
  return {};
}

}  // namespace

size_t S5UnitBytes(uint8_t org) {
  for (const OrgUnit& u : kOrgUnits) {
    if (u.org == org) return u.bytes;
  }
  return 0;
}

S5Found S5FindRequest(const uint8_t* data, size_t size) {
  if (data == nullptr) size = 0;
  if (const S5Found f = CheckHeader(data, size, kS5OpFetch, kS5OpWrite); f.status != S5Status::kNeedMore) {
    return f;
  }
  if (size < kS5HeaderBytes) return {};
  if (data[kS5AtOpCode] == kS5OpFetch) return Complete(kS5HeaderBytes);
  const size_t unit = S5UnitBytes(data[kS5AtOrg]);
  if (unit == 0) return Malformed(S5Fault::kUnknownOrg, "write to an unknown org id", data[kS5AtOrg]);
  const size_t total = kS5HeaderBytes + unit * kesta::GetBe16(data + kS5AtLength);
  if (size < total) return {};
  return Complete(total);
}

bool S5ExpectAnswer(const uint8_t* request, size_t size, S5AnswerShape* shape, S5Found* found) {
  if (request == nullptr) size = 0;
  S5Found f = CheckHeader(request, size, kS5OpFetch, kS5OpWrite);
  if (f.status == S5Status::kNeedMore && size < kS5HeaderBytes) {
    f = Malformed(S5Fault::kNone, "request shorter than its header", 0);
  }
  if (f.status == S5Status::kMalformed) {
    *found = f;
    return false;
  }
  const uint8_t op = request[kS5AtOpCode];
  shape->op = op == kS5OpFetch ? kS5OpFetchAnswer : kS5OpWriteAck;
  shape->dataBytes = 0;
  if (op == kS5OpFetch) {
    const size_t unit = S5UnitBytes(request[kS5AtOrg]);
    if (unit == 0) {
      *found = Malformed(S5Fault::kUnknownOrg, "fetch from an unknown org id", request[kS5AtOrg]);
      return false;
    }
    shape->dataBytes = unit * kesta::GetBe16(request + kS5AtLength);
  }
  return true;
}

// Real modules answer a request they cannot carry out with the header alone,
// its error number set: the public descriptions of the answer header we
// found show data after it only for error number 0, and none shows data
// after an error. The framer relies on that; were a module to send data
// after an error anyway, those bytes would be left over as stray input.
S5Found S5FindAnswer(const S5AnswerShape& shape, const uint8_t* data, size_t size) {
  if (data == nullptr) size = 0;
  if (const S5Found f = CheckHeader(data, size, kS5OpFetchAnswer, kS5OpWriteAck); f.status != S5Status::kNeedMore) {
    return f;
  }
  if (size < kPrefixBytes) return {};
  if (data[kS5AtOpCode] != shape.op) {
    return Malformed(S5Fault::kAnswerMismatch, "answer of the other operation", data[kS5AtOpCode]);
  }
  if (size < kS5HeaderBytes) return {};
  if (data[kS5AtError] != 0 || shape.op != kS5OpFetchAnswer) return Complete(kS5HeaderBytes);
  const size_t dataBytes = shape.dataBytes < kS5MaxDataBytes ? shape.dataBytes : kS5MaxDataBytes;
  if (size - kS5HeaderBytes < dataBytes) return {};
  return Complete(kS5HeaderBytes + dataBytes);
}

}  // namespace s5tcp
