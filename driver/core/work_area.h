// The driver's writers of the work area beyond the layout's own accessors.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kesta/host_abi/work_area.h"

namespace kesta {

// Stores an 8-character TSAP name: `text` (up to its NUL or `len` characters,
// at most 8) padded with blanks, then a NUL.
void StoreTsap(uint8_t* dest, const char* text, size_t len);

void ResetWorkArea(uint8_t* work);

}  // namespace kesta
