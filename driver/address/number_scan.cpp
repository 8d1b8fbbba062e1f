#include "address/number_scan.h"

#include "kesta/chars.h"

namespace kesta {
namespace {

int DigitValue(char c, int base) {
  if (base == 10) return (c >= '0' && c <= '9') ? c - '0' : -1;
  return HexDigitValue(c);
}

}  // namespace

bool ScanNumber(const char* text, size_t size, size_t pos, int maxDigits, int base,
                uint32_t* value) {
  while (pos < size && IsScanSpace(text[pos])) ++pos;
  uint32_t number = 0;
  int taken = 0;
  while (taken < maxDigits && pos < size) {
    const int digit = DigitValue(text[pos], base);
    if (digit < 0) break;
    number = number * static_cast<uint32_t>(base) + static_cast<uint32_t>(digit);
    ++taken;
    ++pos;
  }
  if (taken == 0) return false;
  *value = number;
  return true;
}

}  // namespace kesta
