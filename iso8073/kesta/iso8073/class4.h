// ISO 8073 TPDUs of class 4 in the normal formats: CR, CC, DR, DC, DT, AK
// and ER, encoded into and decoded from bytes. Multi-byte fields are
// big-endian; parameters are code, length, value.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kesta/iso8073/codes.h"

namespace iso8073 {

// Class 4, normal formats, no explicit flow control in class 2.
inline constexpr uint8_t kClass4 = 0x40;
// Additional option selection: non-use of the checksum in class 4.
inline constexpr uint8_t kOptionNoChecksum = 0x02;
// The largest header: LI 255 and LI itself.
inline constexpr size_t kMaxHeader = 256;
// Header of a DT with its checksum parameter: LI, code, dst-ref, NR, C3 02 xx xx.
inline constexpr size_t kDtHeaderWithChecksum = 9;
inline constexpr size_t kDtHeaderPlain = 5;

struct Tpdu {
  uint8_t code = 0;         // one of kTpdu*
  uint8_t credit = 0;       // CR, CC, AK
  uint16_t dstRef = 0;
  uint16_t srcRef = 0;      // CR, CC, DR, DC
  uint8_t classOption = kClass4;  // CR, CC
  uint8_t reason = 0;       // DR reason, ER reject cause
  uint8_t nr = 0;           // DT: TPDU-NR; AK: YR-TU-NR (7 bits)
  bool eot = false;         // DT
  uint8_t sizeCode = 0;     // CR, CC: 0 when absent
  // CR: a TPDU size parameter below 128 bytes (sizeCode stays 0); a
  // responder refuses it rather than taking it as malformed.
  bool sizeBelowMin = false;
  uint16_t ackTimeMs = 0;   // CR, CC: the sender's acknowledgement time (0: not given)
  uint8_t alternativeClasses = 0;  // CR: bit n set when class n is offered as an alternative
  bool hasOptions = false;  // CR, CC: additional option selection present
  uint8_t options = 0;
  uint8_t callingLength = 0;
  uint8_t calling[kMaxTsap] = {};
  uint8_t calledLength = 0;
  uint8_t called[kMaxTsap] = {};
  uint8_t refusedLength = 0;  // ER: the refused TPDU's header
  uint8_t refused[kMaxHeader] = {};
  bool hasChecksum = false;   // decoded: a checksum parameter was present (and held)
  const uint8_t* data = nullptr;  // DT data (decoding: points into the input)
  size_t dataLength = 0;
};

// Encodes `t` into `out` (room `capacity`), with a checksum parameter when
// `checksum`. Returns the length, or 0 when it does not fit.
size_t EncodeTpdu(const Tpdu& t, bool checksum, uint8_t* out, size_t capacity);

enum class DecodeResult { kOk, kMalformed, kBadChecksum, kUnknownCode };

// Decodes the `length` bytes of one TPDU. A checksum parameter, when
// present, is verified over the whole TPDU. Unknown parameters are skipped.
DecodeResult DecodeTpdu(const uint8_t* p, size_t length, Tpdu* out);

// The largest DT data for a TPDU size code and checksum use.
inline size_t DtRoom(uint8_t sizeCode, bool checksum) {
  return (size_t{1} << sizeCode) - (checksum ? kDtHeaderWithChecksum : kDtHeaderPlain);
}

}  // namespace iso8073
