#include "tpdu.h"

#include <cstring>

#include "checksum.h"

namespace h1link {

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

size_t EncodeTpdu(const Tpdu& t, bool checksum, uint8_t* out, size_t capacity) {
  Writer w{out, capacity};
  w.Byte(0);  // LI, set below
  switch (t.code) {
    case kTpduCr:
    case kTpduCc:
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
      break;
    case kTpduDr:
      w.Byte(kTpduDr);
      w.Be16(t.dstRef);
      w.Be16(t.srcRef);
      w.Byte(t.reason);
      break;
    case kTpduDc:
      w.Byte(kTpduDc);
      w.Be16(t.dstRef);
      w.Be16(t.srcRef);
      break;
    case kTpduDt:
      w.Byte(kTpduDt);
      w.Be16(t.dstRef);
      w.Byte(static_cast<uint8_t>((t.nr & 0x7F) | (t.eot ? kDtEot : 0)));
      break;
    case kTpduAk:
      w.Byte(static_cast<uint8_t>(kTpduAk | (t.credit & 0x0F)));
      w.Be16(t.dstRef);
      w.Byte(t.nr & 0x7F);
      break;
    case kTpduEr:
      w.Byte(kTpduEr);
      w.Be16(t.dstRef);
      w.Byte(t.reason);
      if (t.refusedLength != 0) w.Param(kParamInvalidTpdu, t.refused, t.refusedLength);
      break;
    default:
      return 0;
  }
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

DecodeResult DecodeTpdu(const uint8_t* p, size_t length, Tpdu* out) {
  *out = Tpdu{};
  if (length < 2) return DecodeResult::kMalformed;
  const size_t li = p[0];
  if (li < 1 || li == 255 || li + 1 > length) return DecodeResult::kMalformed;
  const size_t headerEnd = li + 1;
  const uint8_t first = p[1];
  uint8_t code = first & 0xF0;
  size_t fixed = 0;  // end of the fixed part
  switch (code) {
    case kTpduCr:
    case kTpduCc:
      fixed = 7;
      break;
    case kTpduDr:
      fixed = 7;
      break;
    case kTpduDc:
      fixed = 6;
      break;
    case kTpduDt:
      fixed = 5;
      break;
    case kTpduAk:
      fixed = 5;
      break;
    case kTpduEr:
      fixed = 5;
      break;
    default:
      return DecodeResult::kUnknownCode;
  }
  if (fixed > headerEnd) return DecodeResult::kMalformed;
  out->code = code;
  out->dstRef = GetBe16(p + 2);
  switch (code) {
    case kTpduCr:
    case kTpduCc:
      out->credit = first & 0x0F;
      out->srcRef = GetBe16(p + 4);
      out->classOption = p[6];
      break;
    case kTpduDr:
      if (first != kTpduDr) return DecodeResult::kMalformed;
      out->srcRef = GetBe16(p + 4);
      out->reason = p[6];
      break;
    case kTpduDc:
      if (first != kTpduDc) return DecodeResult::kMalformed;
      out->srcRef = GetBe16(p + 4);
      break;
    case kTpduDt:
      if (first != kTpduDt) return DecodeResult::kMalformed;
      out->nr = p[4] & 0x7F;
      out->eot = (p[4] & kDtEot) != 0;
      break;
    case kTpduAk:
      out->credit = first & 0x0F;
      out->nr = p[4] & 0x7F;
      break;
    case kTpduEr:
      if (first != kTpduEr) return DecodeResult::kMalformed;
      out->reason = p[4];
      break;
  }
  // Variable part.
  size_t pos = fixed;
  bool checksumSeen = false;
  while (pos < headerEnd) {
    if (headerEnd - pos < 2) return DecodeResult::kMalformed;
    const uint8_t param = p[pos];
    const size_t n = p[pos + 1];
    pos += 2;
    if (n > headerEnd - pos) return DecodeResult::kMalformed;
    const uint8_t* value = p + pos;
    pos += n;
    if (param == kParamChecksum) {
      if (n != 2 || checksumSeen) return DecodeResult::kMalformed;
      checksumSeen = true;
      continue;
    }
    const bool connect = code == kTpduCr || code == kTpduCc;
    if (connect && param == kParamTpduSize) {
      if (n != 1 || value[0] > kTpduSizeMaxCode) return DecodeResult::kMalformed;
      if (value[0] < kTpduSizeMinCode) {
        if (code != kTpduCr) return DecodeResult::kMalformed;
        out->sizeBelowMin = true;  // refused by the responder, with a reason
      } else {
        out->sizeCode = value[0];
      }
    } else if (connect && param == kParamAckTime) {
      if (n != 2) return DecodeResult::kMalformed;
      out->ackTimeMs = GetBe16(value);
    } else if (code == kTpduCr && param == kParamAlternativeClasses) {
      // One octet per class, the class in its high nibble.
      for (size_t i = 0; i < n; ++i) {
        const uint8_t cls = value[i] >> 4;
        if (cls <= 4) out->alternativeClasses = static_cast<uint8_t>(out->alternativeClasses | 1u << cls);
      }
    } else if (connect && param == kParamCallingTsap) {
      if (n > kMaxTsap) return DecodeResult::kMalformed;
      out->callingLength = static_cast<uint8_t>(n);
      if (n != 0) std::memcpy(out->calling, value, n);
    } else if (connect && param == kParamCalledTsap) {
      if (n > kMaxTsap) return DecodeResult::kMalformed;
      out->calledLength = static_cast<uint8_t>(n);
      if (n != 0) std::memcpy(out->called, value, n);
    } else if (connect && param == kParamAdditionalOptions) {
      if (n != 1) return DecodeResult::kMalformed;
      out->hasOptions = true;
      out->options = value[0];
    } else if (code == kTpduEr && param == kParamInvalidTpdu) {
      out->refusedLength = static_cast<uint8_t>(n);
      if (n != 0) std::memcpy(out->refused, value, n);
    }
    // Anything else (version, acknowledgement time, flow control
    // confirmation, additional text ...) is skipped by its length.
  }
  if (checksumSeen) {
    if (!ChecksumIntact(p, length)) return DecodeResult::kBadChecksum;
    out->hasChecksum = true;
  }
  if (code == kTpduDt) {
    out->data = p + headerEnd;
    out->dataLength = length - headerEnd;
  } else if (length != headerEnd &&
             (code == kTpduDc || code == kTpduAk || code == kTpduEr)) {
    // CR, CC and DR may carry user data, which H1 does not use; these never.
    return DecodeResult::kMalformed;
  }
  return DecodeResult::kOk;
}

}  // namespace h1link
