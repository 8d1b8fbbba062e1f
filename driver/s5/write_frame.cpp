#include "s5/write_frame.h"

#include "core/log.h"
#include "core/work_area.h"
#include "kesta/bytes.h"
#include "kesta/host_abi/data_kind.h"
#include "s5/read.h"
#include "s5/s5_float.h"
#include "s5/s5_frame.h"
#include "s5/transfer.h"

namespace kesta {
namespace {

// Log texts: byte-exact on purpose, old spellings included (see core/log.h).
constexpr char kMsgReadForModify[] = "KESTA> SingleWrite() '%s' read error for read modify write";
constexpr char kMsgBadCount[] = "KESTA> BuildWriteFrame() '%s' block count %d out of range";
constexpr char kMsgOddByteCount[] =
    "KESTA> BuildWriteFrame() '%s' odd count %d of data block bytes";


// Mask of bit `bit` within a value of `width` bits; none for a bit beyond it.
uint16_t BitMask(int32_t bit, int32_t width) {
  if (bit < 0 || bit >= width) return 0;
  return static_cast<uint16_t>(1u << bit);
}

// Fetches the whole word or byte that a bit or byte gate lies in, through a
// single read on the write's own record, and leaves it at offset 2 of the
// host's buffer. The record's address fields are borrowed and given back.
Result ReadForModify(IoRecord* io, VpiCallBlock* call) {
  const int32_t savedKind = io->kind;
  const int32_t savedAddress = io->s5Address;
  const int32_t savedBit = io->bit;
  const int32_t savedWidth = io->width;
  if (io->kind == kKindByte) {
    io->kind = kKindWord;
    io->width = kWidthWord;
    const uint32_t high = static_cast<uint32_t>(io->s5Address) & 0xFFFF0000u;
    io->s5Address = static_cast<int32_t>(high | (S5Unit(io->s5Address) >> 1));
  } else {
    io->bit = kNoBit;
  }
  const Result rc = DoRead(call, ReadScope::Single);
  io->kind = savedKind;
  io->s5Address = savedAddress;
  io->bit = savedBit;
  io->width = savedWidth;
  if (rc != kResultOk) Log(kLevelInfo, kMsgReadForModify, GateText(io));
  return rc;
}

// The host's value `v` of a bit or byte gate put into `current`, the whole
// word (or flag or output byte) the controller holds, as the write's data in
// `out`. Returns the number of data bytes.
uint16_t MergeIntoCurrent(const IoRecord* io, uint16_t v, uint16_t current, uint8_t* out) {
  if (io->kind == kKindWord) {
    const uint16_t mask = BitMask(io->bit, 16);
    PutBe16(out, v != 0 ? static_cast<uint16_t>(current | mask)
                        : static_cast<uint16_t>(current & ~mask));
    return 2;
  }
  if (io->kind == kKindByte) {
    // An even byte address is the low-order byte of the word, second on the
    // wire; an odd one the high-order byte, first.
    if ((S5Unit(io->s5Address) & 1u) == 0) {
      out[0] = static_cast<uint8_t>(current >> 8);
      out[1] = static_cast<uint8_t>(v);
    } else {
      out[0] = static_cast<uint8_t>(v);
      out[1] = static_cast<uint8_t>(current);
    }
    return 2;
  }
  const uint8_t mask = static_cast<uint8_t>(BitMask(io->bit, 8));
  const uint8_t byte = static_cast<uint8_t>(current);
  out[0] = v != 0 ? static_cast<uint8_t>(byte | mask) : static_cast<uint8_t>(byte & ~mask);
  return 1;
}

Result BuildSingle(IoRecord* io, VpiCallBlock* call, uint16_t* frameLength, uint8_t* frame) {
  S5RequestFields fields;
  if (!S5FieldsFor(io->kind, io->s5Address, 1, &fields)) return kResultRefused;
  uint8_t* value = io->data;
  uint8_t* out = frame + kS5HeaderSize;
  uint16_t dataBytes = 0;
  const bool bitGate = io->bit != kNoBit;
  switch (io->kind) {
    case kKindWord:
    case kKindFlag:
    case kKindOutput:
    case kKindByte: {
      const uint16_t v = GetLe16(value + kSingleValueOffset);
      const bool modify = io->kind == kKindByte || bitGate;
      if (!modify) {
        if (io->kind == kKindWord) {
          PutBe16(out, v);
          dataBytes = 2;
        } else {
          out[0] = static_cast<uint8_t>(v);
          dataBytes = 1;
        }
        break;
      }
      const Result rc = ReadForModify(io, call);
      if (rc != kResultOk) return rc;
      dataBytes = MergeIntoCurrent(io, v, GetLe16(value + kSingleValueOffset), out);
      // The read stored the controller's value; the host keeps its own.
      PutLe16(value + kSingleValueOffset, v);
      break;
    }
    case kKindDouble:
      PutBe32(out, GetLe32(value));
      dataBytes = 4;
      break;
    case kKindFloat:
      PutBe32(out, IeeeToS5(GetLe32(value)));
      dataBytes = 4;
      break;
    case kKindString: {
      // The text up to its NUL, zero-filled to L; never read beyond L bytes.
      const uint32_t length = S5StringLength(io->s5Address);
      uint32_t i = 0;
      for (; i < length && value[i] != 0; ++i) out[i] = value[i];
      for (; i < length; ++i) out[i] = 0;
      dataBytes = static_cast<uint16_t>(length);
      break;
    }
    default:
      return kResultRefused;
  }
  PutS5Header(frame, kS5OpWrite, fields);
  *frameLength = static_cast<uint16_t>(kS5HeaderSize + dataBytes);
  return kResultOk;
}

// The host's `n` values of a block write in `in`, in the controller's byte
// order at `out`; the number of data bytes written.
uint32_t PutBlockData(int32_t kind, const uint8_t* in, uint32_t n, uint8_t* out) {
  uint32_t dataBytes = 0;
  switch (kind) {
    case kKindWord:
      for (uint32_t i = 0; i < n; ++i) PutBe16(out + 2 * i, GetLe16(in + 2 * i));
      dataBytes = 2 * n;
      break;
    case kKindFlag:
    case kKindOutput:
      for (uint32_t i = 0; i < n; ++i) out[i] = in[i];
      dataBytes = n;
      break;
    case kKindDouble:
      for (uint32_t i = 0; i < n; ++i) PutBe32(out + 4 * i, GetLe32(in + 4 * i));
      dataBytes = 4 * n;
      break;
    case kKindFloat:
      for (uint32_t i = 0; i < n; ++i) PutBe32(out + 4 * i, IeeeToS5(GetLe32(in + 4 * i)));
      dataBytes = 4 * n;
      break;
    case kKindByte:
      // Host byte 2k is the low-order byte of its word and goes second.
      for (uint32_t i = 0; i < n; i += 2) {
        out[i] = in[i + 1];
        out[i + 1] = in[i];
      }
      dataBytes = n;
      break;
  }
  return dataBytes;
}

Result BuildBlock(IoRecord* io, uint16_t* frameLength, uint8_t* frame) {
  switch (io->kind) {
    case kKindWord:
    case kKindFlag:
    case kKindOutput:
    case kKindDouble:
    case kKindFloat:
    case kKindByte:
      break;
    default:
      return kResultRefused;  // strings and inputs are not written as blocks
  }
  if (io->count < 0 ||
      S5CoveredBytes(io->kind, io->s5Address, static_cast<uint32_t>(io->count)) > kMaxBlockData) {
    Log(kLevelInfo, kMsgBadCount, GateText(io), static_cast<int>(io->count));
    return kResultRefused;
  }
  const uint32_t n = static_cast<uint32_t>(io->count);
  // An odd count would need a byte from beyond the host's values to fill its
  // last word, or would overwrite a controller byte outside the block.
  if (io->kind == kKindByte && n % 2 != 0) {
    Log(kLevelInfo, kMsgOddByteCount, GateText(io), static_cast<int>(n));
    return kResultRefused;
  }
  S5RequestFields fields;
  if (!S5FieldsFor(io->kind, io->s5Address, static_cast<uint16_t>(n), &fields)) return kResultRefused;
  const uint32_t dataBytes = PutBlockData(io->kind, io->data, n, frame + kS5HeaderSize);
  PutS5Header(frame, kS5OpWrite, fields);
  *frameLength = static_cast<uint16_t>(kS5HeaderSize + dataBytes);
  return kResultOk;
}

}  // namespace

Result BuildWriteFrame(IoRecord* io, VpiCallBlock* call, WriteScope scope,
                        uint16_t* frameLength, uint8_t* frame) {
  if (scope == WriteScope::Single) return BuildSingle(io, call, frameLength, frame);
  return BuildBlock(io, frameLength, frame);
}

}  // namespace kesta
