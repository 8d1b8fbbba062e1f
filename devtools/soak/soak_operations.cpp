#include <cmath>

#include "soak.h"

namespace soak {
namespace {

// A string of even length L at a byte offset that is a multiple of L.
struct StringPlace {
  uint32_t length;
  uint32_t word;
};

StringPlace RandomString(std::mt19937_64& rnd) {
  const uint32_t length = 2 * (1 + static_cast<uint32_t>(rnd() % 40));
  const uint32_t bySize = (2u * kDbWords - length) / length;
  const uint32_t byAddress = (kDbWords - 1) / (length / 2);
  const uint32_t slots = (bySize < byAddress ? bySize : byAddress) + 1;
  return {length, static_cast<uint32_t>(rnd() % slots) * (length / 2)};
}

std::string StringAddress(const StringPlace& p) {
  char suffix[8];
  std::snprintf(suffix, sizeof suffix, "$%02u", p.length);
  return "01" + Hex(kTextBlock, 2) + Hex(p.word, 3) + suffix;
}

}  // namespace

void Soak::WordWrite() {
  const uint16_t w = static_cast<uint16_t>(Below(kDbWords));
  const uint16_t v = static_cast<uint16_t>(rnd_());
  HostBuffer b(4);
  PutLe16(b.data() + 2, v);
  if (Write(DbAddress(kWordBlock, w, ' '), kGateWord, 1, false, b)) shadow_.SetWord(kWordBlock, w, v);
}

void Soak::WordRead() {
  const uint8_t db = Chance(60) ? kWordBlock : Chance(50) ? kDoubleBlock : kTextBlock;
  const uint16_t w = static_cast<uint16_t>(Below(kDbWords));
  HostBuffer b(4);
  const std::string a = DbAddress(db, w, ' ');
  if (Read(a, kGateWord, 1, false, b) == 0) Expect(a, shadow_.Word(db, w), GetLe16(b.data() + 2));
}

void Soak::BitWrite() {
  const uint16_t w = static_cast<uint16_t>(Below(kDbWords));
  const unsigned bit = Below(16);
  const uint16_t v = static_cast<uint16_t>(Below(2));
  HostBuffer b(4);
  PutLe16(b.data() + 2, v);
  if (Write(DbAddress(kWordBlock, w, Hex(bit, 1)[0]), kGateDigital, 1, false, b)) {
    const uint16_t mask = static_cast<uint16_t>(1u << bit);
    const uint16_t old = shadow_.Word(kWordBlock, w);
    shadow_.SetWord(kWordBlock, w, v != 0 ? old | mask : old & ~mask);
  }
}

void Soak::BitRead() {
  const uint16_t w = static_cast<uint16_t>(Below(kDbWords));
  const unsigned bit = Below(16);
  HostBuffer b(4);
  const std::string a = DbAddress(kWordBlock, w, Hex(bit, 1)[0]);
  if (Read(a, kGateDigital, 1, false, b) == 0) {
    Expect(a, (shadow_.Word(kWordBlock, w) >> bit) & 1u, GetLe16(b.data() + 2));
  }
}

// 'S' is the low-order byte of the word (second on the wire), 'N' the high.
void Soak::ByteWrite() {
  const uint16_t w = static_cast<uint16_t>(Below(kDbWords));
  const bool high = Chance(50);
  const uint8_t v = static_cast<uint8_t>(rnd_());
  HostBuffer b(4);
  PutLe16(b.data() + 2, v);
  if (Write(DbAddress(kWordBlock, w, high ? 'N' : 'S'), kGateWord, 1, false, b)) {
    shadow_.DbBytes(kWordBlock)[2 * w + (high ? 0 : 1)] = v;
  }
}

void Soak::ByteRead() {
  const uint16_t w = static_cast<uint16_t>(Below(kDbWords));
  const bool high = Chance(50);
  HostBuffer b(4);
  const std::string a = DbAddress(kWordBlock, w, high ? 'N' : 'S');
  if (Read(a, kGateWord, 1, false, b) == 0) {
    Expect(a, shadow_.DbBytes(kWordBlock)[2 * w + (high ? 0 : 1)], GetLe16(b.data() + 2));
  }
}

void Soak::WordBlockWrite() {
  const uint16_t w = static_cast<uint16_t>(Below(kDbWords));
  const uint32_t n = Count(kDbWords - w);
  HostBuffer b(2 * n);
  std::vector<uint16_t> values(n);
  for (uint32_t i = 0; i < n; ++i) {
    values[i] = static_cast<uint16_t>(rnd_());
    PutLe16(b.data() + 2 * i, values[i]);
  }
  if (Write(DbAddress(kWordBlock, w, ' '), kGateWord, n, true, b)) {
    for (uint32_t i = 0; i < n; ++i) shadow_.SetWord(kWordBlock, static_cast<uint16_t>(w + i), values[i]);
  }
}

void Soak::WordBlockRead() {
  const uint8_t db = Chance(60) ? kWordBlock : Chance(50) ? kDoubleBlock : kTextBlock;
  const uint16_t w = static_cast<uint16_t>(Below(kDbWords));
  const uint32_t n = Count(kDbWords - w);
  HostBuffer b(2 * n);
  const std::string a = DbAddress(db, w, ' ');
  if (Read(a, kGateWord, n, true, b) != 0) return;
  for (uint32_t i = 0; i < n; ++i) {
    Expect(a + "+" + std::to_string(i), shadow_.Word(db, static_cast<uint16_t>(w + i)), GetLe16(b.data() + 2 * i));
  }
}

// Host byte 2k is the low-order byte of word w+k, host byte 2k+1 its high.
void Soak::ByteBlockWrite() {
  const uint16_t w = static_cast<uint16_t>(Below(kDbWords));
  const uint32_t n = 2 * Count(kDbWords - w);
  HostBuffer b(n);
  for (uint32_t i = 0; i < n; ++i) b.data()[i] = static_cast<uint8_t>(rnd_());
  if (Write(DbAddress(kWordBlock, w, 'S'), kGateWord, n, true, b)) {
    uint8_t* bytes = shadow_.DbBytes(kWordBlock) + 2 * w;
    for (uint32_t i = 0; i < n; i += 2) {
      bytes[i + 1] = b.data()[i];
      bytes[i] = b.data()[i + 1];
    }
  }
}

void Soak::ByteBlockRead() {
  const uint16_t w = static_cast<uint16_t>(Below(kDbWords));
  const uint32_t n = 2 * Count(kDbWords - w);
  HostBuffer b(n);
  const std::string a = DbAddress(kWordBlock, w, 'S');
  if (Read(a, kGateWord, n, true, b) != 0) return;
  const uint8_t* bytes = shadow_.DbBytes(kWordBlock) + 2 * w;
  for (uint32_t i = 0; i < n; i += 2) {
    Expect(a + "+" + std::to_string(i), bytes[i + 1], b.data()[i]);
    Expect(a + "+" + std::to_string(i + 1), bytes[i], b.data()[i + 1]);
  }
}

// Double words at even word addresses; the high word first.
void Soak::DoubleWrite(bool block) {
  const uint16_t w = static_cast<uint16_t>(2 * Below(kDbWords / 2));
  const uint32_t n = block ? Count((kDbWords - w) / 2) : 1;
  HostBuffer b(4 * n);
  std::vector<uint32_t> values(n);
  for (uint32_t i = 0; i < n; ++i) {
    values[i] = static_cast<uint32_t>(rnd_());
    PutLe32(b.data() + 4 * i, values[i]);
  }
  if (Write(DbAddress(kDoubleBlock, w, 'L'), kGateLong, n, block, b)) {
    for (uint32_t i = 0; i < n; ++i) shadow_.SetDouble(kDoubleBlock, static_cast<uint16_t>(w + 2 * i), values[i]);
  }
}

void Soak::DoubleRead(bool block) {
  const uint16_t w = static_cast<uint16_t>(2 * Below(kDbWords / 2));
  const uint32_t n = block ? Count((kDbWords - w) / 2) : 1;
  HostBuffer b(4 * n);
  const std::string a = DbAddress(kDoubleBlock, w, 'L');
  if (Read(a, kGateLong, n, block, b) != 0) return;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t want = shadow_.Double(kDoubleBlock, static_cast<uint16_t>(w + 2 * i));
    const uint32_t got = GetLe32(b.data() + 4 * i);
    if (want != got) Mismatch(a + "+" + std::to_string(i) + ": expected 0x" + Hex(want, 8) + ", got 0x" + Hex(got, 8));
  }
}

// Floats whose value S5 floating point holds exactly, compared by value.
void Soak::FloatWrite(bool block) {
  const uint16_t slot = static_cast<uint16_t>(Below(kDbWords / 2));
  const uint32_t n = block ? Count(kDbWords / 2 - slot) : 1;
  HostBuffer b(4 * n);
  std::vector<float> values(n);
  for (uint32_t i = 0; i < n; ++i) {
    values[i] = RandomFloat();
    PutLe32(b.data() + 4 * i, FloatBits(values[i]));
  }
  if (Write(DbAddress(kFloatBlock, 2u * slot, 'Y'), kGateFloat, n, block, b)) {
    for (uint32_t i = 0; i < n; ++i) shadow_.SetFloat(static_cast<uint16_t>(slot + i), values[i]);
  }
}

void Soak::FloatRead(bool block) {
  const uint16_t slot = static_cast<uint16_t>(Below(kDbWords / 2));
  const uint32_t n = block ? Count(kDbWords / 2 - slot) : 1;
  HostBuffer b(4 * n);
  const std::string a = DbAddress(kFloatBlock, 2u * slot, 'Y');
  if (Read(a, kGateFloat, n, block, b) != 0) return;
  for (uint32_t i = 0; i < n; ++i) {
    const float want = shadow_.Float(static_cast<uint16_t>(slot + i));
    const float got = BitsFloat(GetLe32(b.data() + 4 * i));
    if (!(want == got)) {
      char text[128];
      std::snprintf(text, sizeof text, "+%u: expected %.9g, got %.9g", i, static_cast<double>(want),
                    static_cast<double>(got));
      Mismatch(a + text);
    }
  }
}

void Soak::StringWrite() {
  const StringPlace p = RandomString(rnd_);
  const uint32_t textLength = Below(p.length + 1);
  HostBuffer b(p.length + 1, 'Z');  // bytes after the text's NUL must not be taken
  for (uint32_t i = 0; i < textLength; ++i) b.data()[i] = static_cast<uint8_t>(0x20 + Below(0x5F));
  b.data()[textLength] = 0;
  if (Write(StringAddress(p), kGateString, 1, false, b)) {
    uint8_t* bytes = shadow_.DbBytes(kTextBlock) + 2 * p.word;
    for (uint32_t i = 0; i < p.length; ++i) bytes[i] = i < textLength ? b.data()[i] : 0;
  }
}

// What a host finds for one string: the bytes up to the first NUL, zeros
// after it, and a NUL behind all L.
void Soak::StringRead(bool block) {
  const StringPlace p = RandomString(rnd_);
  uint32_t n = 1;
  if (block) {
    uint32_t max = (2u * kDbWords - 2 * p.word) / p.length;
    if (max * p.length > kMaxFrameData) max = kMaxFrameData / p.length;
    n = Count(max < 20 ? max : 20);
  }
  HostBuffer b(kStringSlot * (n - 1) + p.length + 1);
  const std::string a = StringAddress(p);
  if (Read(a, kGateString, n, block, b) != 0) return;
  for (uint32_t k = 0; k < n; ++k) {
    const uint8_t* stored = shadow_.DbBytes(kTextBlock) + 2 * p.word + k * p.length;
    const uint8_t* got = b.data() + k * kStringSlot;
    bool ended = false;
    for (uint32_t i = 0; i <= p.length; ++i) {
      const uint8_t want = i == p.length || ended ? 0 : stored[i];
      ended = ended || want == 0;
      if (got[i] != want) {
        Mismatch(a + " string " + std::to_string(k) + " byte " + std::to_string(i) + ": expected 0x" +
                 Hex(want, 2) + ", got 0x" + Hex(got[i], 2));
        break;
      }
    }
  }
}

void Soak::AreaWrite(char area, bool block) {
  const uint32_t start = Below(AreaSize(area));
  const uint32_t n = block ? Count(AreaSize(area) - start) : 1;
  HostBuffer b(block ? n : 4);
  std::vector<uint8_t> values(n);
  for (uint32_t i = 0; i < n; ++i) values[i] = static_cast<uint8_t>(rnd_());
  if (block) {
    std::memcpy(b.data(), values.data(), n);
  } else {
    PutLe16(b.data() + 2, values[0]);
  }
  if (Write(ByteAddress(area, start, ' '), kGateWord, n, block, b)) {
    std::memcpy(AreaShadow(area) + start, values.data(), n);
  }
}

void Soak::AreaBitWrite(char area) {
  const uint32_t byte = Below(AreaSize(area));
  const uint32_t bit = Below(8);
  const uint16_t v = static_cast<uint16_t>(Below(2));
  HostBuffer b(4);
  PutLe16(b.data() + 2, v);
  if (Write(ByteAddress(area, byte, static_cast<char>('0' + bit)), kGateDigital, 1, false, b)) {
    uint8_t& s = AreaShadow(area)[byte];
    s = v != 0 ? static_cast<uint8_t>(s | (1u << bit)) : static_cast<uint8_t>(s & ~(1u << bit));
  }
}

void Soak::AreaRead(char area, bool block) {
  const uint32_t start = Below(AreaSize(area));
  const uint32_t n = block ? Count(AreaSize(area) - start) : 1;
  HostBuffer b(block ? n : 4);
  const std::string a = ByteAddress(area, start, ' ');
  if (Read(a, kGateWord, n, block, b) != 0) return;
  if (!block) {
    Expect(a, AreaShadow(area)[start], GetLe16(b.data() + 2));
    return;
  }
  for (uint32_t i = 0; i < n; ++i) Expect(a + "+" + std::to_string(i), AreaShadow(area)[start + i], b.data()[i]);
}

void Soak::AreaBitRead(char area) {
  const uint32_t byte = Below(AreaSize(area));
  const uint32_t bit = Below(8);
  HostBuffer b(4);
  const std::string a = ByteAddress(area, byte, static_cast<char>('0' + bit));
  if (Read(a, kGateDigital, 1, false, b) == 0) Expect(a, (AreaShadow(area)[byte] >> bit) & 1u, GetLe16(b.data() + 2));
}

// The station is defined; the three unused high bits stay clear.
void Soak::StatusRead() {
  HostBuffer b(4);
  if (Read("S01", kGateWord, 1, false, b) != 0) return;
  const uint16_t flags = GetLe16(b.data() + 2);
  if ((flags & 0x01) == 0 || (flags & 0xFFE0) != 0) Mismatch("S01: flags 0x" + Hex(flags, 2));
}

}  // namespace soak
