// The simulator's H1 options: the interface it serves H1 frames on and the
// faults it injects into them.
#pragma once

#include <cstdint>
#include <string>

#include "h1_impairment.h"

namespace s5sim {

struct H1Options {
  std::string interface;  // --h1 IFACE: serve H1 on it as well (empty: not at all)
  Impairment incoming;    // frames received
  Impairment outgoing;    // frames sent
  uint32_t seed = 1;      // --h1-seed: the fault generator's seed
  bool noChecksum = false;  // --h1-no-checksum: choose non-use of the checksum in every CC
};

extern const char kH1Usage[];

// One argument (and its value): 0 not an H1 option, 1 taken alone, 2 taken
// with `value`, -1 wrong (with a message in `error`).
int ParseH1Option(const std::string& arg, const char* value, H1Options* out, std::string* error);

}  // namespace s5sim
