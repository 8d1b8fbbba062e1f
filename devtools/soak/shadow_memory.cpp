#include "shadow_memory.h"

namespace soak {

ShadowMemory::ShadowMemory() {
  for (auto& block : db_) block.assign(2 * kDbWords, 0);
}

uint16_t ShadowMemory::Word(uint8_t db, uint16_t word) const {
  const uint8_t* p = db_[db].data() + 2 * word;
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

void ShadowMemory::SetWord(uint8_t db, uint16_t word, uint16_t value) {
  uint8_t* p = db_[db].data() + 2 * word;
  p[0] = static_cast<uint8_t>(value >> 8);
  p[1] = static_cast<uint8_t>(value);
}

uint32_t ShadowMemory::Double(uint8_t db, uint16_t word) const {
  return uint32_t{Word(db, word)} << 16 | Word(db, static_cast<uint16_t>(word + 1));
}

void ShadowMemory::SetDouble(uint8_t db, uint16_t word, uint32_t value) {
  SetWord(db, word, static_cast<uint16_t>(value >> 16));
  SetWord(db, static_cast<uint16_t>(word + 1), static_cast<uint16_t>(value));
}

}  // namespace soak
