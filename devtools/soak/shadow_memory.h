// The soak's own picture of the controller's memory, kept from the writes
// the driver acknowledged and nothing else: data blocks as bytes in wire
// order (high byte of each word first), flags, inputs and outputs, and the
// floating-point values of the block that holds only floats.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace soak {

inline constexpr uint8_t kWordBlock = 1;    // words, bits, bytes
inline constexpr uint8_t kDoubleBlock = 2;  // double words, read as words too
inline constexpr uint8_t kFloatBlock = 3;   // S5 floating point only
inline constexpr uint8_t kTextBlock = 4;    // strings, read as words too
inline constexpr uint16_t kDbWords = 2048;  // the simulator's default length
inline constexpr size_t kFlagBytes = 256;
inline constexpr size_t kIoBytes = 128;

class ShadowMemory {
 public:
  ShadowMemory();

  uint8_t* DbBytes(uint8_t db) { return db_[db].data(); }
  uint16_t Word(uint8_t db, uint16_t word) const;
  void SetWord(uint8_t db, uint16_t word, uint16_t value);
  uint32_t Double(uint8_t db, uint16_t word) const;
  void SetDouble(uint8_t db, uint16_t word, uint32_t value);
  // Float number `slot` of the float block (words 2*slot and 2*slot+1).
  float Float(uint16_t slot) const { return floats_[slot]; }
  void SetFloat(uint16_t slot, float value) { floats_[slot] = value; }

  std::array<uint8_t, kFlagBytes> flags{};
  std::array<uint8_t, kIoBytes> inputs{};
  std::array<uint8_t, kIoBytes> outputs{};

 private:
  std::array<std::vector<uint8_t>, 5> db_;  // blocks 1 to 4 are used
  std::array<float, kDbWords / 2> floats_{};
};

}  // namespace soak
