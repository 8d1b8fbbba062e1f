// How the data of a fetch answer becomes a single gate's value in the host's
// value buffer, and the controllers' floating-point format. The driver stores
// every single read through these rules; a host that fetches a wider range
// once and hands each gate its part gets the very value a single read of
// that gate would give.
#pragma once

#include <cstdint>

#include "kesta/bytes.h"
#include "kesta/host_abi/data_kind.h"
#include "kesta/host_abi/records.h"

namespace kesta {

namespace s5float {
inline constexpr uint32_t kMantissaMask = 0x00FFFFFFu;
inline constexpr uint32_t kMantissaSign = 0x00800000u;
inline constexpr uint32_t kMantissaRange = 0x01000000u;  // 2^24, for the two's complement
inline constexpr uint32_t kLeadingOne = 0x00400000u;     // 0.5, bit 22 of a normalised magnitude
// S5 0.1f x 2^e equals IEEE 1.f x 2^(e-1); with the IEEE bias of 127 the
// biased exponent is e + 126.
inline constexpr uint32_t kExponentOffset = 126;
}  // namespace s5float

// The controllers' format: 8-bit two's-complement exponent, 24-bit
// two's-complement fraction, value m x 2^e with -1 <= m < 1; converted on
// bit patterns only. Any pattern with a zero fraction reads as +0.0.
inline uint32_t S5ToIeee(uint32_t s5) {
  using namespace s5float;
  uint32_t mantissa = s5 & kMantissaMask;
  if (mantissa == 0) return 0;
  uint32_t exponent = s5 >> 24;
  const bool negative = (mantissa & kMantissaSign) != 0;
  if (negative) {
    // m = -1 has no normalised magnitude below 1: read it as -0.5 x 2^(e+1).
    if (mantissa == kMantissaSign) exponent = (exponent + 1) & 0xFFu;
    mantissa = kMantissaRange - mantissa;
  }
  // Bit 22 is taken as the leading 1 whether it is set or not.
  const uint32_t fraction = (mantissa & (kLeadingOne - 1)) << 1;
  const uint32_t biased = (exponent + kExponentOffset) & 0xFFu;
  return (negative ? 0x80000000u : 0u) | (biased << 23) | fraction;
}

// +0.0 becomes 0x80000000; the lowest IEEE fraction bit is dropped.
inline uint32_t IeeeToS5(uint32_t ieee) {
  using namespace s5float;
  if (ieee == 0) return 0x80000000u;
  const uint32_t biased = (ieee >> 23) & 0xFFu;
  const bool negative = (ieee & 0x80000000u) != 0;
  const uint32_t exponent = (biased - kExponentOffset) & 0xFFu;
  const uint32_t magnitude = kLeadingOne | ((ieee & 0x007FFFFFu) >> 1);
  const uint32_t mantissa = negative ? (kMantissaRange - magnitude) & kMantissaMask : magnitude;
  return (exponent << 24) | mantissa;
}

// Bit `bit` of `value`; a bit number beyond the value selects nothing.
inline uint16_t S5BitOf(uint32_t value, int32_t bit) {
  if (bit < 0 || bit > 31) return 0;
  return static_cast<uint16_t>((value >> bit) & 1u);
}

// L bytes of a string up to its first NUL, the rest of the L bytes zero, then
// a NUL at offset L.
inline void StoreS5String(uint8_t* dest, const uint8_t* src, uint32_t length) {
  uint32_t i = 0;
  for (; i < length && src[i] != 0; ++i) dest[i] = src[i];
  for (; i <= length; ++i) dest[i] = 0;
}

// Answer bytes a single gate of `kind` takes; 0 for a kind that cannot be
// stored (station status, unknown codes, a string length outside 1 to 80).
inline uint32_t S5SingleSize(int32_t kind, int32_t s5Address) {
  switch (kind) {
    case kKindWord:
    case kKindByte:
      return 2;
    case kKindFlag:
    case kKindInput:
    case kKindOutput:
      return 1;
    case kKindDouble:
    case kKindFloat:
      return 4;
    case kKindString: {
      const uint32_t length = S5StringLength(s5Address);
      return length > kMaxStringLength ? 0 : length;
    }
    default:
      return 0;
  }
}

// Stores the value of a single gate from `data`, the answer data of its
// fetch (big-endian, S5SingleSize bytes at least), into the value buffer
// `out`. The caller has checked the kind with S5SingleSize.
inline void StoreS5Single(int32_t kind, int32_t s5Address, int32_t bit, const uint8_t* data, uint8_t* out) {
  switch (kind) {
    case kKindWord: {
      const uint16_t word = GetBe16(data);
      PutLe16(out + kSingleValueOffset, bit == kNoBit ? word : S5BitOf(word, bit));
      break;
    }
    case kKindFlag:
    case kKindInput:
    case kKindOutput:
      PutLe16(out + kSingleValueOffset, bit == kNoBit ? data[0] : S5BitOf(data[0], bit));
      break;
    case kKindByte:
      // An odd byte number is the high-order byte of its word, first on the wire.
      PutLe16(out + kSingleValueOffset, (S5Unit(s5Address) & 1u) != 0 ? data[0] : data[1]);
      break;
    case kKindDouble:
      PutLe32(out, GetBe32(data));
      break;
    case kKindFloat:
      PutLe32(out, S5ToIeee(GetBe32(data)));
      break;
    case kKindString:
      StoreS5String(out, data, S5StringLength(s5Address));
      break;
    default:
      break;
  }
}

}  // namespace kesta
