#include "kesta/iso8073/class4.h"

#include <cstring>

#include "kesta/iso8073/checksum.h"

namespace iso8073 {

namespace {

uint16_t GetBe16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Appends bytes to a TPDU under construction, remembering overflow.
struct Writer {
  uint8_t* out;
  size_t capacity;
  size_t pos = 0;
  bool overflow = false;
  void Byte(uint8_t b) {
    if (pos < capacity) out[pos++] = b;
    else overflow = true;
  }
  void Be16(uint16_t v) {
    Byte(static_cast<uint8_t>(v >> 8));
    Byte(static_cast<uint8_t>(v));
  }
  void Bytes(const uint8_t* p, size_t n) {
    if (n > capacity - pos || pos > capacity) {
      overflow = true;
      return;
    }
    if (n != 0) std::memcpy(out + pos, p, n);
    pos += n;
  }
  void Param(uint8_t code, const uint8_t* value, size_t n) {
    Byte(code);
    Byte(static_cast<uint8_t>(n));
    Bytes(value, n);
  }
};

}  // namespace

namespace {

// A CR's or CC's fixed part and parameters.
void PutConnect(const Tpdu& t, Writer& w) {
  w.Byte(static_cast<uint8_t>(t.code | (t.credit & 0x0F)));
  w.Be16(t.dstRef);
  w.Be16(t.srcRef);
  w.Byte(t.classOption);
  if (t.callingLength != 0) w.Param(kParamCallingTsap, t.calling, t.callingLength);
  if (t.calledLength != 0) w.Param(kParamCalledTsap, t.called, t.calledLength);
  if (t.sizeCode != 0) w.Param(kParamTpduSize, &t.sizeCode, 1);
  if (t.hasOptions) w.Param(kParamAdditionalOptions, &t.options, 1);
  if (t.ackTimeMs != 0) {
    const uint8_t ackTime[2] = {static_cast<uint8_t>(t.ackTimeMs >> 8), static_cast<uint8_t>(t.ackTimeMs)};
    w.Param(kParamAckTime, ackTime, 2);
  }
}

// The fixed part (and an ER's parameter) of every TPDU; false for a code
// this codec does not write.
bool PutFixedPart(const Tpdu& t, Writer& w) {
  switch (t.code) {
    case kTpduCr:
    case kTpduCc:
      PutConnect(t, w);
      return true;
    case kTpduDr:
    case kTpduDc:
      w.Byte(t.code);
      w.Be16(t.dstRef);
      w.Be16(t.srcRef);
      if (t.code == kTpduDr) w.Byte(t.reason);
      return true;
    case kTpduDt:
      w.Byte(kTpduDt);
      w.Be16(t.dstRef);
      w.Byte(static_cast<uint8_t>((t.nr & 0x7F) | (t.eot ? kDtEot : 0)));
      return true;
    case kTpduAk:
      w.Byte(static_cast<uint8_t>(kTpduAk | (t.credit & 0x0F)));
      w.Be16(t.dstRef);
      w.Byte(t.nr & 0x7F);
      return true;
    case kTpduEr:
      w.Byte(kTpduEr);
      w.Be16(t.dstRef);
      w.Byte(t.reason);
      if (t.refusedLength != 0) w.Param(kParamInvalidTpdu, t.refused, t.refusedLength);
      return true;
    default:
      return false;
  }
}

}  // namespace

size_t EncodeTpdu(const Tpdu& t, bool checksum, uint8_t* out, size_t capacity) {
  Writer w{out, capacity};
  w.Byte(0);  // LI, set below
  if (!PutFixedPart(t, w)) return 0;
  size_t checksumAt = 0;
  if (checksum) {
    const uint8_t zero[2] = {0, 0};
    w.Param(kParamChecksum, zero, 2);
    checksumAt = w.pos - 2;
  }
  const size_t headerEnd = w.pos;
  if (t.code == kTpduDt) w.Bytes(t.data, t.dataLength);
  if (w.overflow || headerEnd - 1 > 254) return 0;
  out[0] = static_cast<uint8_t>(headerEnd - 1);
  if (checksum) PutChecksum(out, w.pos, checksumAt);
  return w.pos;
}

namespace {

// The length of a TPDU's fixed part (LI included), 0 for an unknown code.
size_t FixedPartLength(uint8_t code) {
  switch (code) {
    case kTpduCr:
    case kTpduCc:
    case kTpduDr:
      return 7;
    case kTpduDc:
      return 6;
    case kTpduDt:
    case kTpduAk:
    case kTpduEr:
      return 5;
    default:
      return 0;
  }
}

// The fields of the fixed part; false when a code that carries no credit
// has bits in its low nibble.
bool DecodeFixedPart(const uint8_t* p, uint8_t code, Tpdu* out) {
  const uint8_t first = p[1];
  out->code = code;
  out->dstRef = GetBe16(p + 2);
  switch (code) {
    case kTpduCr:
    case kTpduCc:
      out->credit = first & 0x0F;
      out->srcRef = GetBe16(p + 4);
      out->classOption = p[6];
      return true;
    case kTpduDr:
      out->srcRef = GetBe16(p + 4);
      out->reason = p[6];
      return first == kTpduDr;
    case kTpduDc:
      out->srcRef = GetBe16(p + 4);
      return first == kTpduDc;
    case kTpduDt:
      out->nr = p[4] & 0x7F;
      out->eot = (p[4] & kDtEot) != 0;
      return first == kTpduDt;
    case kTpduAk:
      out->credit = first & 0x0F;
      out->nr = p[4] & 0x7F;
      return true;
    default:  // kTpduEr
      out->reason = p[4];
      return first == kTpduEr;
  }
}

// One parameter of the variable part other than the checksum; false when
// its value cannot be taken.
// The TPDU size of a CR or CC. A CR may offer less than 128 bytes: that is
// marked for the responder to refuse with a reason, not taken as malformed.
bool DecodeTpduSize(uint8_t code, const uint8_t* value, size_t n, Tpdu* out) {
  if (n != 1 || value[0] > kClass4TpduSizeMaxCode) return false;
  if (value[0] >= kTpduSizeMinCode) {
    out->sizeCode = value[0];
    return true;
  }
  if (code != kTpduCr) return false;
  out->sizeBelowMin = true;
  return true;
}

// A CR's alternative classes: one octet per class, the class in its high
// nibble.
void DecodeAlternativeClasses(const uint8_t* value, size_t n, Tpdu* out) {
  for (size_t i = 0; i < n; ++i) {
    const uint8_t cls = value[i] >> 4;
    if (cls <= 4) out->alternativeClasses = static_cast<uint8_t>(out->alternativeClasses | 1u << cls);
  }
}

bool DecodeTsap(const uint8_t* value, size_t n, uint8_t* length, uint8_t* tsap) {
  if (n > kMaxTsap) return false;
  *length = static_cast<uint8_t>(n);
  if (n != 0) std::memcpy(tsap, value, n);
  return true;
}

bool DecodeParameter(uint8_t code, uint8_t param, const uint8_t* value, size_t n, Tpdu* out) {
  const bool connect = code == kTpduCr || code == kTpduCc;
  if (connect && param == kParamTpduSize) return DecodeTpduSize(code, value, n, out);
  if (connect && param == kParamAckTime) {
    if (n != 2) return false;
    out->ackTimeMs = GetBe16(value);
  } else if (code == kTpduCr && param == kParamAlternativeClasses) {
    DecodeAlternativeClasses(value, n, out);
  } else if (connect && param == kParamCallingTsap) {
    return DecodeTsap(value, n, &out->callingLength, out->calling);
  } else if (connect && param == kParamCalledTsap) {
    return DecodeTsap(value, n, &out->calledLength, out->called);
  } else if (connect && param == kParamAdditionalOptions) {
    if (n != 1) return false;
    out->hasOptions = true;
    out->options = value[0];
  } else if (code == kTpduEr && param == kParamInvalidTpdu) {
    out->refusedLength = static_cast<uint8_t>(n);
    if (n != 0) std::memcpy(out->refused, value, n);
  }
  // Anything else (version, flow control confirmation, additional text ...)
  // is skipped by its length.
  return true;
}

// The parameters from `pos` to `headerEnd`; `*checksumSeen` when one of
// them is the checksum.
bool DecodeVariablePart(const uint8_t* p, size_t pos, size_t headerEnd, Tpdu* out,
                        bool* checksumSeen) {
  while (pos < headerEnd) {
    if (headerEnd - pos < 2) return false;
    const uint8_t param = p[pos];
    const size_t n = p[pos + 1];
    pos += 2;
    if (n > headerEnd - pos) return false;
    const uint8_t* value = p + pos;
    pos += n;
    if (param == kParamChecksum) {
      if (n != 2 || *checksumSeen) return false;
      *checksumSeen = true;
    } else if (!DecodeParameter(out->code, param, value, n, out)) {
      return false;
    }
  }
  return true;
}

}  // namespace

DecodeResult DecodeTpdu(const uint8_t* p, size_t length, Tpdu* out) {
  *out = Tpdu{};
  if (length < 2) return DecodeResult::kMalformed;
  const size_t li = p[0];
  if (li < 1 || li == 255 || li + 1 > length) return DecodeResult::kMalformed;
  const size_t headerEnd = li + 1;
  const uint8_t code = p[1] & 0xF0;
  const size_t fixed = FixedPartLength(code);
  if (fixed == 0) return DecodeResult::kUnknownCode;
  if (fixed > headerEnd || !DecodeFixedPart(p, code, out)) return DecodeResult::kMalformed;
  bool checksumSeen = false;
  if (!DecodeVariablePart(p, fixed, headerEnd, out, &checksumSeen)) return DecodeResult::kMalformed;
  if (checksumSeen) {
    if (!ChecksumIntact(p, length)) return DecodeResult::kBadChecksum;
    out->hasChecksum = true;
  }
  if (code == kTpduDt) {
    out->data = p + headerEnd;
    out->dataLength = length - headerEnd;
  } else if (length != headerEnd && (code == kTpduDc || code == kTpduAk || code == kTpduEr)) {
    // CR, CC and DR may carry user data, which H1 does not use; these never.
    return DecodeResult::kMalformed;
  }
  return DecodeResult::kOk;
}

}  // namespace iso8073
