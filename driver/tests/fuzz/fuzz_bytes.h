// Reads a fuzz input as a stream of small decisions. Past the end every read
// gives 0, so any input, however short, is a complete run; a 0 picks the
// first, ordinary choice.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kesta::test {

class FuzzBytes {
 public:
  FuzzBytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return at_ >= size_; }
  size_t left() const { return at_ < size_ ? size_ - at_ : 0; }

  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t Word() {
    const uint16_t high = Byte();
    return static_cast<uint16_t>(high << 8 | Byte());
  }
  // 0 to n-1 (n at most 65536).
  uint32_t Below(uint32_t n) { return n <= 256 ? Byte() % n : Word() % n; }
  // True in about `percent` of 100 cases: for the high byte values, so that
  // zeros (an input that ran out) take the ordinary path.
  bool Chance(uint32_t percent) { return Byte() * 100u >= (100u - percent) * 256u; }
  template <typename T, size_t N>
  T Pick(const T (&items)[N]) {
    return items[Below(N)];
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// Guard bytes that the code under test must neither write nor read: checked
// by value in every build and, under AddressSanitizer, poisoned so that a
// read of them is reported where it happens.
void PoisonGuard(const void* p, size_t n);
void UnpoisonGuard(const void* p, size_t n);

}  // namespace kesta::test
