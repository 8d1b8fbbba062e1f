// The ISO 8073 checksum of class 4: two running sums modulo 255 over every
// octet of a TPDU (C0 += octet, C1 += C0). A TPDU is intact when both end
// at 0; the sender picks the two checksum octets to make that so.
#pragma once

#include <cstddef>
#include <cstdint>

namespace iso8073 {

// True when both sums over the `length` octets end at 0.
bool ChecksumIntact(const uint8_t* tpdu, size_t length);

// Fills the two checksum octets at `at` and `at + 1` (inside the TPDU) so
// that ChecksumIntact holds for the whole TPDU.
void PutChecksum(uint8_t* tpdu, size_t length, size_t at);

}  // namespace iso8073
