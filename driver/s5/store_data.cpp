#include "s5/store_data.h"

#include <cstring>

#include "core/log.h"
#include "kesta/bytes.h"
#include "kesta/host_abi/data_kind.h"
#include "s5/s5_float.h"
#include "s5/s5_frame.h"

namespace kesta {
namespace {

// Log texts: byte-exact on purpose, old spellings included (see core/log.h).
constexpr char kMsgWrongLength[] = "KESTA> StoreData() Wrong data length";
constexpr char kMsgWrongBlockLength[] = "KESTA> StoreData() Wrong data length (req%d rec%d)";

Result StoreSingle(const IoRecord* io, const uint8_t* data, uint16_t n) {
  // A string length outside 1 to 80 or a kind without a value stores nothing.
  const uint32_t need = S5SingleSize(io->kind, io->s5Address);
  if (need == 0) return kResultRefused;
  // Never take bytes from beyond the received data: a string needs exactly
  // its length, every other kind at least its own size and at most 4.
  const bool lengthOk = io->kind == kKindString ? n == need : (n >= need && n <= 4);
  if (!lengthOk) {
    Log(kLevelInfo, kMsgWrongLength);
    return kResultRefused;
  }
  StoreS5Single(io->kind, io->s5Address, io->bit, data, io->data);
  return kResultOk;
}

// The data bytes an answer to the block read of `io` carries, in `need`;
// false for a kind that is never read as a block, or a string length out of
// range.
bool BlockAnswerLength(const IoRecord* io, uint32_t* need) {
  const uint32_t count = io->count < 0 ? 0 : static_cast<uint32_t>(io->count);
  const uint32_t stringLength = S5StringLength(io->s5Address);
  switch (io->kind) {
    case kKindFlag:
    case kKindInput:
    case kKindOutput:
    case kKindByte:
      *need = count;
      return true;
    case kKindWord:
      *need = 2 * count;
      return true;
    case kKindDouble:
    case kKindFloat:
      *need = 4 * count;
      return true;
    case kKindString:
      if (stringLength == 0 || stringLength > kMaxStringLength) return false;
      *need = stringLength * count;
      return true;
    default:
      return false;
  }
}

Result StoreBlock(const IoRecord* io, const uint8_t* data, uint16_t n) {
  const uint32_t count = io->count < 0 ? 0 : static_cast<uint32_t>(io->count);
  const uint32_t stringLength = S5StringLength(io->s5Address);
  uint32_t need = 0;
  if (!BlockAnswerLength(io, &need)) return kResultRefused;
  // Data-block bytes come in whole words: an odd length would pair the last
  // byte with one from outside the block.
  if (n != need || (io->kind == kKindByte && (n & 1u) != 0)) {
    Log(kLevelInfo, kMsgWrongBlockLength, static_cast<int>(need), static_cast<int>(n));
    return kResultRefused;
  }
  uint8_t* out = io->data;
  switch (io->kind) {
    case kKindFlag:
    case kKindInput:
    case kKindOutput:
      std::memcpy(out, data, n);
      break;
    case kKindByte: {
      // Byte 2k is the low-order byte of its word, second on the wire.
      for (uint32_t i = 0; i + 1 < n; i += 2) {
        out[i] = data[i + 1];
        out[i + 1] = data[i];
      }
      break;
    }
    case kKindWord:
      for (uint32_t i = 0; i < count; ++i) PutLe16(out + 2 * i, GetBe16(data + 2 * i));
      break;
    case kKindDouble:
      for (uint32_t i = 0; i < count; ++i) PutLe32(out + 4 * i, GetBe32(data + 4 * i));
      break;
    case kKindFloat:
      for (uint32_t i = 0; i < count; ++i) PutLe32(out + 4 * i, S5ToIeee(GetBe32(data + 4 * i)));
      break;
    case kKindString:
      for (uint32_t i = 0; i < count; ++i) {
        StoreS5String(out + i * kStringSlotSize, data + i * stringLength, stringLength);
      }
      break;
  }
  return kResultOk;
}

}  // namespace

Result StoreData(const IoRecord* io, const uint8_t* data, uint16_t n, ReadScope scope) {
  return scope == ReadScope::Single ? StoreSingle(io, data, n) : StoreBlock(io, data, n);
}

}  // namespace kesta
