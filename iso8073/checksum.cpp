#include "kesta/iso8073/checksum.h"

namespace iso8073 {

namespace {

void Sums(const uint8_t* p, size_t length, uint32_t* c0, uint32_t* c1) {
  uint32_t a = 0, b = 0;
  for (size_t i = 0; i < length; ++i) {
    a = (a + p[i]) % 255;
    b = (b + a) % 255;
  }
  *c0 = a;
  *c1 = b;
}

}  // namespace

bool ChecksumIntact(const uint8_t* tpdu, size_t length) {
  uint32_t c0 = 0, c1 = 0;
  Sums(tpdu, length, &c0, &c1);
  return c0 == 0 && c1 == 0;
}

void PutChecksum(uint8_t* tpdu, size_t length, size_t at) {
  tpdu[at] = 0;
  tpdu[at + 1] = 0;
  uint32_t c0 = 0, c1 = 0;
  Sums(tpdu, length, &c0, &c1);
  // With n the 1-based position of the first checksum octet and L the
  // length: X = (L - n) C0 - C1 and Y = C1 - (L - n + 1) C0, modulo 255;
  // 0 is sent as 255 (the same value modulo 255).
  const uint32_t n = static_cast<uint32_t>(at + 1);
  const uint32_t tail = static_cast<uint32_t>((length - n) % 255);
  int32_t x = static_cast<int32_t>((tail * c0 + 255 * 255 - c1) % 255);
  int32_t y = static_cast<int32_t>((c1 + 255 * 255 - ((tail + 1) % 255) * c0) % 255);
  if (x == 0) x = 255;
  if (y == 0) y = 255;
  tpdu[at] = static_cast<uint8_t>(x);
  tpdu[at + 1] = static_cast<uint8_t>(y);
}

}  // namespace iso8073
