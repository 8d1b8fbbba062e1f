// A value as typed on the command line, parsed for each kind of gate. The
// first byte picks the gate's fields, the second the gate type and whether
// it is a single gate or a block element, the rest is the text. A value
// that is taken is stored within its buffer, and what kesta shows for it
// reads back as the same stored value; a value list splits into non-empty
// items.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "gate_value.h"

namespace {

using kestatool::GateFields;

struct Shape {
  int32_t kind;
  int32_t bit;
  uint32_t stringLength;
};
constexpr Shape kShapes[] = {
    {' ', -1, 0}, {' ', 5, 0},   {'S', -1, 0}, {'S', 3, 0},  {'M', -1, 0},  {'E', 7, 0},
    {'A', -1, 0}, {'L', -1, 0},  {'Y', -1, 0}, {'$', -1, 1}, {'$', -1, 20}, {'$', -1, 80},
    {'*', -1, 0}, {'$', -1, 255},
};
constexpr int32_t kGateTypes[] = {0, 3, 4, 6, 7};

constexpr size_t kGuard = 16;
constexpr uint8_t kGuardByte = 0xA5;

struct Guarded {
  std::vector<uint8_t> bytes;
  explicit Guarded(size_t size) : bytes(size + 2 * kGuard, kGuardByte) {
    std::fill(bytes.begin() + kGuard, bytes.end() - kGuard, uint8_t{0});
  }
  uint8_t* data() { return bytes.data() + kGuard; }
  bool Intact(size_t size) const {
    for (size_t i = 0; i < kGuard; ++i) {
      if (bytes[i] != kGuardByte || bytes[kGuard + size + i] != kGuardByte) return false;
    }
    return true;
  }
};

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestatool;
  if (size < 2) return 0;
  const Shape& shape = kShapes[data[0] % (sizeof kShapes / sizeof kShapes[0])];
  GateFields f;
  f.kind = shape.kind;
  f.bit = shape.bit;
  f.s5Address = static_cast<int32_t>(shape.stringLength << 24);
  const int32_t gateType = kGateTypes[data[1] % (sizeof kGateTypes / sizeof kGateTypes[0])];
  const bool single = (data[1] & 0x80) != 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

  // A gate that makes no block has elements of no size, and refuses them.
  const size_t length = single ? kSingleBufferSize : BlockElementSize(f);
  Guarded first(length);
  std::string error;
  const bool taken = single ? EncodeSingle(f, gateType, text, first.data(), &error)
                            : EncodeElement(f, gateType, text, first.data(), 0, &error);
  Check(first.Intact(length));
  Check(taken || !error.empty());
  Check(!(taken && length == 0));
  if (taken) {
    const GateValue value = single ? DecodeSingle(f, gateType, first.data())
                                   : DecodeElement(f, gateType, first.data(), 0);
    const std::string shown = FormatValue(value);
    Guarded second(length);
    std::string again;
    const bool retaken = single ? EncodeSingle(f, gateType, shown, second.data(), &again)
                                : EncodeElement(f, gateType, shown, second.data(), 0, &again);
    Check(second.Intact(length));
    Check(retaken);
    Check(first.bytes == second.bytes);
  }

  std::vector<std::string> items;
  if (SplitValueList(text, &items, &error)) {
    Check(!items.empty());
    for (const std::string& item : items) Check(!item.empty());
  }
  return 0;
}
