// soak: random reads and writes of every gate kind through VpiMain against
// the simulator, checked against a shadow of the controller's memory that
// only the acknowledged writes change. Between the operations, and at the
// end, the simulator is killed with SIGKILL and started again on the same
// image; every value must still be there.
//
//   soak [--ops N] [--seed S] [--kills K] [--timeout T10MS] [--sim PATH]
//        [--driver PATH] [--image FILE] [--verify-every N] [--quiet]
//
// Exit status 0 when every request succeeded and nothing differed, 1 when
// something did, 64 for usage errors, 2 when the set-up failed.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "driver_link.h"
#include "shadow_memory.h"
#include "sim_control.h"

namespace soak {
namespace {

// Gate type codes handed to DriverLink::Read and Write. kGateWord serves whole words, single
// data-block bytes, area bytes and the status read alike; the suffix of the address string picks
// the width.
constexpr int32_t kGateWord = 0;
constexpr int32_t kGateFloat = 3;
constexpr int32_t kGateLong = 4;
constexpr int32_t kGateDigital = 6;
constexpr int32_t kGateString = 7;
// Stride between strings in the host buffer of a string block read: string k starts at byte 81*k.
// Lengths reach at most 80, so each slot also holds the trailing NUL.
constexpr size_t kStringSlot = 81;
// Guard bytes placed behind every HostBuffer, so that a driver storing past the requested count is
// caught by GuardIntact.
constexpr size_t kGuard = 16;
constexpr uint8_t kGuardByte = 0xEE;
constexpr size_t kMaxFrameData = 4144;  // data bytes one request may cover
// Caps the lines printed by Mismatch, Failed and VerifyAll together, through the shared reported_
// counter; the counts themselves keep growing past it.
constexpr size_t kReportedLines = 30;

// Defaults that main overrides from the command line. verifyEvery 0 turns the periodic full verify
// off. An empty image makes main create and later remove an image file in the temporary directory.
struct Options {
  uint64_t ops = 1000000;
  uint64_t seed = 0;
  int kills = 10;
  int32_t timeout10ms = 100;
  uint64_t verifyEvery = 100000;
  std::string sim;
  std::string driver;
  std::string image;
  bool quiet = false;
};

// Upper-case hex, zero-padded to at least `digits` places; Hex(0x2A, 1) gives "2A" and Hex(5, 3)
// gives "005".
std::string Hex(unsigned value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", digits, value);
  return text;
}

// "01", two hex digits of the block, three of the word, then one suffix character. DbAddress(0x0A,
// 0x1F, ' ') gives "010A01F ", with the trailing space kept.
std::string DbAddress(uint8_t db, unsigned word, char suffix) {
  return "01" + Hex(db, 2) + Hex(word, 3) + suffix;
}

// "01-", the area letter, two hex digits of the byte, then the bit character. ByteAddress('M',
// 0x2A, '3') gives "01-M2A3".
std::string ByteAddress(char area, unsigned byte, char bit) {
  return std::string("01-") + area + Hex(byte, 2) + bit;
}

// Host buffers are little-endian. Single values sit at offset 2 of a 4-byte buffer, and block
// values are packed from offset 0.
uint16_t GetLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t GetLe32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t FloatBits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}
float BitsFloat(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// The host's value storage for one request, with guard bytes behind it.
class HostBuffer {
 public:
  // Fills the value bytes with `fill` so that any byte the driver leaves unwritten shows up as a
  // wrong value. The kGuard bytes behind them get kGuardByte.
  explicit HostBuffer(size_t size, uint8_t fill = 0xA5) : size_(size), bytes_(size + kGuard, kGuardByte) {
    std::memset(bytes_.data(), fill, size);
  }
  uint8_t* data() { return bytes_.data(); }
  // Checks only the guard bytes. Whether the value bytes were written is judged by the callers'
  // comparisons.
  bool GuardIntact() const {
    for (size_t i = size_; i < bytes_.size(); ++i) {
      if (bytes_[i] != kGuardByte) return false;
    }
    return true;
  }

 private:
  size_t size_;
  std::vector<uint8_t> bytes_;
};

class Soak {
 public:
  // Seeding rnd_ from options.seed makes the choices of operations, addresses and values repeat
  // for the same seed.
  Soak(const Options& options, DriverLink& driver, SimControl& sim, const std::string& dir)
      : options_(options), driver_(driver), sim_(sim), dir_(dir), rnd_(options.seed) {}

  int Run();

 private:
  using Op = std::function<void()>;

  // n must be nonzero. The modulo bias is small enough to ignore for a test.
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(rnd_() % n); }
  bool Chance(uint32_t percent) { return Below(100) < percent; }
  // A block count from 1 to `max`: mostly short, now and then the longest.
  uint32_t Count(uint32_t max) {
    // With max = 200: 5% of calls give 200, 14.25% (15% of the other 95%) give 1..200 uniformly,
    // and the rest give 1..64. A max of 1 or less always gives 1.
    if (max <= 1) return 1;
    if (Chance(5)) return max;
    if (Chance(15)) return 1 + Below(max);
    return 1 + Below(max < 64 ? max : 64);
  }
  float RandomFloat() {
    if (Chance(5)) return 0.0f;
    // k lies in [-2^21, 2^21), a 22-bit magnitude that fits a float's 24-bit significand. The
    // scale 2^e with e in [-20, 20] keeps the value exact, e.g. k = -3, e = -2 gives -0.75.
    const int32_t k = static_cast<int32_t>(Below(1u << 22)) - (1 << 21);
    return std::ldexp(static_cast<float>(k), static_cast<int>(Below(41)) - 20);
  }

  // Counts every difference but prints only while the shared reported_ is within kReportedLines.
  void Mismatch(const std::string& what) {
    ++mismatches_;
    if (++reported_ <= kReportedLines) std::fprintf(stderr, "soak: op %llu: %s\n", Ops(), what.c_str());
  }
  // A request that should have succeeded did not.
  void Failed(const std::string& gate, int32_t rc) {
    // A failure prints the driver's latest error lines next to the return code, which gives the
    // reason the driver itself logged.
    ++failures_;
    if (++reported_ <= kReportedLines) {
      std::fprintf(stderr, "soak: op %llu: %s gave %d\n", Ops(), gate.c_str(), rc);
      for (const std::string& line : driver_.recentErrors()) std::fprintf(stderr, "  driver: %s\n", line.c_str());
    }
    // Whatever became of it, the shadow takes the controller's memory as
    // it now is, so that one failure is not counted again as mismatches.
    resync_ = true;
  }
  // done_ counts only table operations. The WordWrite done inside KillAndRestart is not counted
  // here, though it does count in writes_.
  unsigned long long Ops() const { return static_cast<unsigned long long>(done_); }

  int32_t Read(const std::string& a, int32_t type, uint32_t count, bool block, HostBuffer& b) {
    ++reads_;
    const int32_t rc = driver_.Read(a, type, static_cast<int32_t>(count), block, b.data());
    if (rc != 0) Failed("read " + a, rc);
    // The guard is checked even after a failed read, since a refused request must not scribble
    // past the buffer either.
    if (!b.GuardIntact()) Mismatch("read " + a + " stored beyond its count");
    return rc;
  }
  // Returns true only for rc 0. Callers update the shadow only then, so the shadow changes only on
  // acknowledged writes.
  bool Write(const std::string& a, int32_t type, uint32_t count, bool block, HostBuffer& b) {
    ++writes_;
    const int32_t rc = driver_.Write(a, type, static_cast<int32_t>(count), block, b.data());
    if (rc != 0) Failed("write " + a, rc);
    return rc == 0;
  }
  // Values are at most 32 bits wide here, so the cast to unsigned for printing loses nothing.
  void Expect(const std::string& gate, uint64_t expected, uint64_t got) {
    if (expected != got) {
      Mismatch(gate + ": expected 0x" + Hex(static_cast<unsigned>(expected), 1) + ", got 0x" +
               Hex(static_cast<unsigned>(got), 1));
    }
  }

  // The operations.
  void WordWrite();
  void WordRead();
  void BitWrite();
  void BitRead();
  void ByteWrite();
  void ByteRead();
  void WordBlockWrite();
  void WordBlockRead();
  void ByteBlockWrite();
  void ByteBlockRead();
  void DoubleWrite(bool block);
  void DoubleRead(bool block);
  void FloatWrite(bool block);
  void FloatRead(bool block);
  void StringWrite();
  void StringRead(bool block);
  void AreaWrite(char area, bool block);
  void AreaBitWrite(char area);
  void AreaRead(char area, bool block);
  void AreaBitRead(char area);
  void StatusRead();

  // Reads the whole memory in use and compares it with the shadow; every
  // difference adds to `*differences` and the shadow takes what was read.
  void VerifyAll(uint64_t* differences);
  // An acknowledged write, SIGKILL, the simulator started again on the
  // same image and port, and everything read back.
  bool KillAndRestart();
  // 'M' maps to flags and 'A' to outputs; every other letter, in practice 'E', maps to inputs.
  uint8_t* AreaShadow(char area) {
    return area == 'M' ? shadow_.flags.data() : area == 'A' ? shadow_.outputs.data() : shadow_.inputs.data();
  }
  static uint32_t AreaSize(char area) { return area == 'M' ? kFlagBytes : kIoBytes; }

  const Options& options_;
  DriverLink& driver_;
  SimControl& sim_;
  std::string dir_;
  // The single random source for operation choice, addresses and values, so one seed fixes the
  // whole sequence.
  std::mt19937_64 rnd_;
  ShadowMemory shadow_;
  uint64_t done_ = 0;
  uint64_t reads_ = 0;
  uint64_t writes_ = 0;
  uint64_t mismatches_ = 0;
  uint64_t failures_ = 0;
  // Differences found by the VerifyAll right after each restart, reported as writes lost after
  // kill -9.
  uint64_t lost_ = 0;
  uint64_t restarts_ = 0;
  uint64_t reported_ = 0;
  // Set by Failed and cleared in Run after the resync VerifyAll that follows the failing
  // operation.
  bool resync_ = false;
};

void Soak::WordWrite() {
  const uint16_t w = static_cast<uint16_t>(Below(kDbWords));
  // The value goes at offset 2 of the 4-byte single-value buffer. The shadow takes it only if the
  // write was acknowledged.
  const uint16_t v = static_cast<uint16_t>(rnd_());
  HostBuffer b(4);
  PutLe16(b.data() + 2, v);
  if (Write(DbAddress(kWordBlock, w, ' '), kGateWord, 1, false, b)) shadow_.SetWord(kWordBlock, w, v);
}

void Soak::WordRead() {
  // Roughly 60% the word block and 20% each for the double and text blocks. Reads also cover
  // blocks that other gate kinds write, since the shadow tracks them as words.
  const uint8_t db = Chance(60) ? kWordBlock : Chance(50) ? kDoubleBlock : kTextBlock;
  const uint16_t w = static_cast<uint16_t>(Below(kDbWords));
  HostBuffer b(4);
  const std::string a = DbAddress(db, w, ' ');
  if (Read(a, kGateWord, 1, false, b) == 0) Expect(a, shadow_.Word(db, w), GetLe16(b.data() + 2));
}

void Soak::BitWrite() {
  const uint16_t w = static_cast<uint16_t>(Below(kDbWords));
  // The bit suffix is one hex digit, '0'..'9' then 'A'..'F', taken as Hex(bit, 1)[0].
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
    // A bit read returns 0 or 1 in the 16-bit slot at offset 2.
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
    // The shadow keeps each word high byte first. For w = 3, 'N' is shadow byte 6 and 'S' is byte
    // 7.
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
  // Count(kDbWords - w) keeps w + n - 1 inside the block, so a block never runs past its last
  // word.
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
  // The count sent is in bytes and always even, so the block ends on a word boundary.
  const uint32_t n = 2 * Count(kDbWords - w);
  HostBuffer b(n);
  for (uint32_t i = 0; i < n; ++i) b.data()[i] = static_cast<uint8_t>(rnd_());
  if (Write(DbAddress(kWordBlock, w, 'S'), kGateWord, n, true, b)) {
    uint8_t* bytes = shadow_.DbBytes(kWordBlock) + 2 * w;
    // Host pairs are low byte then high, while the shadow keeps high then low, so each pair is
    // swapped when stored.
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
    // Host byte i is compared with shadow byte i+1 and host byte i+1 with shadow byte i, the same
    // swap as the write.
    Expect(a + "+" + std::to_string(i), bytes[i + 1], b.data()[i]);
    Expect(a + "+" + std::to_string(i + 1), bytes[i], b.data()[i + 1]);
  }
}

// Double words at even word addresses; the high word first.
void Soak::DoubleWrite(bool block) {
  // An even word address from 0 to kDbWords-2. With block set, n double words fit in the words
  // remaining after w.
  const uint16_t w = static_cast<uint16_t>(2 * Below(kDbWords / 2));
  const uint32_t n = block ? Count((kDbWords - w) / 2) : 1;
  HostBuffer b(4 * n);
  std::vector<uint32_t> values(n);
  for (uint32_t i = 0; i < n; ++i) {
    values[i] = static_cast<uint32_t>(rnd_());
    PutLe32(b.data() + 4 * i, values[i]);
  }
  // Each double word takes two words, hence the shadow address w + 2i for value i.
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
    // Printed with eight hex digits rather than through Expect, so both full 32-bit values are
    // visible.
    if (want != got) Mismatch(a + "+" + std::to_string(i) + ": expected 0x" + Hex(want, 8) + ", got 0x" + Hex(got, 8));
  }
}

// Floats whose value S5 floating point holds exactly, compared by value.
void Soak::FloatWrite(bool block) {
  // Floats are indexed by slot. The word address is 2*slot, while the shadow's SetFloat and Float
  // take the slot itself.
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
    // Compares by value: 0.0 and -0.0 count as equal, and RandomFloat never yields NaN.
    if (!(want == got)) {
      char text[128];
      std::snprintf(text, sizeof text, "+%u: expected %.9g, got %.9g", i, static_cast<double>(want),
                    static_cast<double>(got));
      Mismatch(a + text);
    }
  }
}

// A string of even length L at a byte offset that is a multiple of L.
struct StringPlace {
  uint32_t length;
  uint32_t word;
};

StringPlace RandomString(std::mt19937_64& rnd) {
  // An even length L from 2 to 80.
  const uint32_t length = 2 * (1 + static_cast<uint32_t>(rnd() % 40));
  // bySize is how many further whole strings of L bytes fit after the first within 2*kDbWords
  // bytes. byAddress is the highest slot whose word address stays at or below kDbWords-1. With 256
  // words and L = 6 these are 84 and 85, giving 85 slots and word addresses 0..252.
  const uint32_t bySize = (2u * kDbWords - length) / length;
  const uint32_t byAddress = (kDbWords - 1) / (length / 2);
  const uint32_t slots = (bySize < byAddress ? bySize : byAddress) + 1;
  // The word address is slot*(L/2), so the byte offset 2*word is a multiple of L.
  return {length, static_cast<uint32_t>(rnd() % slots) * (length / 2)};
}

std::string StringAddress(const StringPlace& p) {
  char suffix[8];
  // The suffix is '$' and the length as two decimal digits, so L = 6 gives "$06".
  std::snprintf(suffix, sizeof suffix, "$%02u", p.length);
  return "01" + Hex(kTextBlock, 2) + Hex(p.word, 3) + suffix;
}

void Soak::StringWrite() {
  const StringPlace p = RandomString(rnd_);
  // Any text length from 0 to L, including empty and completely full.
  const uint32_t textLength = Below(p.length + 1);
  HostBuffer b(p.length + 1, 'Z');  // bytes after the text's NUL must not be taken
  // Printable ASCII only, 0x20..0x7E, so no NUL appears before textLength.
  for (uint32_t i = 0; i < textLength; ++i) b.data()[i] = static_cast<uint8_t>(0x20 + Below(0x5F));
  // For textLength = L this NUL lands in the last buffer byte, index L.
  b.data()[textLength] = 0;
  if (Write(StringAddress(p), kGateString, 1, false, b)) {
    uint8_t* bytes = shadow_.DbBytes(kTextBlock) + 2 * p.word;
    // The shadow holds the text followed by zeros up to L, matching what StringRead expects a host
    // to find.
    for (uint32_t i = 0; i < p.length; ++i) bytes[i] = i < textLength ? b.data()[i] : 0;
  }
}

// What a host finds for one string: the bytes up to the first NUL, zeros
// after it, and a NUL behind all L.
void Soak::StringRead(bool block) {
  const StringPlace p = RandomString(rnd_);
  uint32_t n = 1;
  if (block) {
    // Strings that fit from byte 2*word to the end of the block, reduced so that max*L stays
    // within kMaxFrameData, then capped at 20 by the Count call.
    uint32_t max = (2u * kDbWords - 2 * p.word) / p.length;
    if (max * p.length > kMaxFrameData) max = kMaxFrameData / p.length;
    n = Count(max < 20 ? max : 20);
  }
  // Strings before the last take a full 81-byte slot; the last needs only its L bytes plus the
  // NUL.
  HostBuffer b(kStringSlot * (n - 1) + p.length + 1);
  const std::string a = StringAddress(p);
  if (Read(a, kGateString, n, block, b) != 0) return;
  for (uint32_t k = 0; k < n; ++k) {
    // Strings of a block lie back to back in the controller, L bytes apart, while the host copies
    // lie kStringSlot apart.
    const uint8_t* stored = shadow_.DbBytes(kTextBlock) + 2 * p.word + k * p.length;
    const uint8_t* got = b.data() + k * kStringSlot;
    bool ended = false;
    for (uint32_t i = 0; i <= p.length; ++i) {
      // Once a zero has been expected, every later byte must be zero, and byte L must always be
      // the NUL.
      const uint8_t want = i == p.length || ended ? 0 : stored[i];
      ended = ended || want == 0;
      if (got[i] != want) {
        Mismatch(a + " string " + std::to_string(k) + " byte " + std::to_string(i) + ": expected 0x" +
                 Hex(want, 2) + ", got 0x" + Hex(got[i], 2));
        // Only the first wrong byte of each string is reported, so one bad string gives one line.
        break;
      }
    }
  }
}

void Soak::AreaWrite(char area, bool block) {
  const uint32_t start = Below(AreaSize(area));
  const uint32_t n = block ? Count(AreaSize(area) - start) : 1;
  // A block uses n packed bytes. A single byte goes as a 16-bit value at offset 2 of a 4-byte
  // buffer.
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
  // Area bit suffixes are the digits '0'..'7'.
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
    // A single area byte comes back in the 16-bit slot at offset 2, so the upper eight bits must
    // read as zero.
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
  // Reads the station status through the "S01" address.
  HostBuffer b(4);
  if (Read("S01", kGateWord, 1, false, b) != 0) return;
  const uint16_t flags = GetLe16(b.data() + 2);
  // Bit 0 must be set and bits 5 to 15 clear; bits 1 to 4 may take any value.
  if ((flags & 0x01) == 0 || (flags & 0xFFE0) != 0) Mismatch("S01: flags 0x" + Hex(flags, 2));
}

void Soak::VerifyAll(uint64_t* differences) {
  auto differ = [&](const std::string& what) {
    ++*differences;
    if (++reported_ <= kReportedLines) std::fprintf(stderr, "soak: op %llu: %s\n", Ops(), what.c_str());
  };
  // Each block is read as one kDbWords-word block. A failed read skips that block, and Read has
  // already counted it through Failed.
  for (uint8_t db : {kWordBlock, kDoubleBlock, kTextBlock}) {
    HostBuffer b(2 * kDbWords);
    const std::string a = DbAddress(db, 0, ' ');
    if (Read(a, kGateWord, kDbWords, true, b) != 0) continue;
    for (uint16_t w = 0; w < kDbWords; ++w) {
      const uint16_t got = GetLe16(b.data() + 2 * w);
      if (got != shadow_.Word(db, w)) {
        differ("DB" + std::to_string(db) + " word " + std::to_string(w) + ": expected 0x" +
               Hex(shadow_.Word(db, w), 4) + ", read 0x" + Hex(got, 4));
        // The shadow adopts the value read, so one lost or wrong value is counted once rather than
        // on every later check.
        shadow_.SetWord(db, w, got);
      }
    }
  }
  {
    HostBuffer b(2 * kDbWords);
    // kDbWords/2 floats of four bytes each fill the 2*kDbWords-byte buffer exactly.
    if (Read(DbAddress(kFloatBlock, 0, 'Y'), kGateFloat, kDbWords / 2, true, b) == 0) {
      for (uint16_t slot = 0; slot < kDbWords / 2; ++slot) {
        const float got = BitsFloat(GetLe32(b.data() + 4 * slot));
        if (!(got == shadow_.Float(slot))) {
          char text[128];
          std::snprintf(text, sizeof text, "DB3 float %u: expected %.9g, read %.9g", slot,
                        static_cast<double>(shadow_.Float(slot)), static_cast<double>(got));
          differ(text);
          shadow_.SetFloat(slot, got);
        }
      }
    }
  }
  // Every area is read whole, including inputs, which the table only reads.
  for (char area : {'M', 'A', 'E'}) {
    const uint32_t n = AreaSize(area);
    HostBuffer b(n);
    if (Read(ByteAddress(area, 0, ' '), kGateWord, n, true, b) != 0) continue;
    for (uint32_t i = 0; i < n; ++i) {
      if (b.data()[i] != AreaShadow(area)[i]) {
        differ(std::string(1, area) + " byte " + std::to_string(i) + ": expected 0x" +
               Hex(AreaShadow(area)[i], 2) + ", read 0x" + Hex(b.data()[i], 2));
        AreaShadow(area)[i] = b.data()[i];
      }
    }
  }
}

bool Soak::KillAndRestart() {
  // If this write is acknowledged, the restart must show its value, which tests that an
  // acknowledged write survives SIGKILL.
  WordWrite();  // the last thing before the kill is an acknowledged write
  // The port is kept because H1TCP.CFG, written once in main, points the driver at this port.
  const uint16_t port = sim_.port();
  sim_.Kill();
  std::string error;
  bool started = false;
  // Up to 20 attempts 100 ms apart, about two seconds of waiting in all for the port to become
  // free again.
  for (int attempt = 0; attempt < 20 && !started; ++attempt) {
    started = sim_.Start(port, &error);
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!started) {
    std::fprintf(stderr, "soak: the simulator did not start again on port %u: %s\n", port, error.c_str());
    return false;
  }
  ++restarts_;
  // Differences after the restart go to lost_ instead of the mismatch count.
  VerifyAll(&lost_);
  return true;
}

int Soak::Run() {
  // Weights are relative. Each operation is chosen with probability weight/total, and reads of 'E'
  // only, since inputs are never written.
  const std::vector<std::pair<int, Op>> table = {
      {8, [this] { WordWrite(); }},           {8, [this] { WordRead(); }},
      {6, [this] { BitWrite(); }},            {4, [this] { BitRead(); }},
      {6, [this] { ByteWrite(); }},           {4, [this] { ByteRead(); }},
      {6, [this] { WordBlockWrite(); }},      {8, [this] { WordBlockRead(); }},
      {4, [this] { ByteBlockWrite(); }},      {4, [this] { ByteBlockRead(); }},
      {4, [this] { DoubleWrite(false); }},    {4, [this] { DoubleRead(false); }},
      {3, [this] { DoubleWrite(true); }},     {3, [this] { DoubleRead(true); }},
      {3, [this] { FloatWrite(false); }},     {3, [this] { FloatRead(false); }},
      {2, [this] { FloatWrite(true); }},      {2, [this] { FloatRead(true); }},
      {5, [this] { StringWrite(); }},         {4, [this] { StringRead(false); }},
      {3, [this] { StringRead(true); }},      {3, [this] { AreaWrite('M', false); }},
      {3, [this] { AreaBitWrite('M'); }},     {3, [this] { AreaRead('M', false); }},
      {2, [this] { AreaBitRead('M'); }},      {2, [this] { AreaWrite('M', true); }},
      {2, [this] { AreaRead('M', true); }},   {2, [this] { AreaWrite('A', false); }},
      {2, [this] { AreaWrite('A', true); }},  {2, [this] { AreaBitWrite('A'); }},
      {2, [this] { AreaRead('A', false); }},  {2, [this] { AreaRead('A', true); }},
      {1, [this] { AreaRead('E', false); }},  {1, [this] { AreaRead('E', true); }},
      {1, [this] { AreaBitRead('E'); }},      {1, [this] { StatusRead(); }},
  };
  int total = 0;
  for (const auto& entry : table) total += entry.first;

  const auto t0 = std::chrono::steady_clock::now();
  uint64_t differences = 0;
  VerifyAll(&differences);  // a new image: all zero
  int nextKill = 1;
  // With 1000000 ops and 10 kills the kills fall after operations 90909, 181818, …, 909090, spread
  // evenly and never at the very end.
  auto killAt = [&](int k) { return options_.ops * static_cast<uint64_t>(k) / static_cast<uint64_t>(options_.kills + 1); };
  for (done_ = 0; done_ < options_.ops;) {
    // Walks the table subtracting weights. Pick 17 skips WordWrite (8, leaving 9) and WordRead (8,
    // leaving 1), then 1 < 6 selects BitWrite.
    int pick = static_cast<int>(Below(static_cast<uint32_t>(total)));
    for (const auto& entry : table) {
      if (pick < entry.first) {
        entry.second();
        break;
      }
      pick -= entry.first;
    }
    ++done_;
    // Resynchronising after a failure counts nothing, so a failure is reported once as a failure
    // and not again as differences.
    if (resync_) {
      uint64_t ignored = 0;
      VerifyAll(&ignored);
      resync_ = false;
    }
    // With kills 0, nextKill starts above kills and no kill happens before the final one.
    if (nextKill <= options_.kills && done_ == killAt(nextKill)) {
      ++nextKill;
      if (!KillAndRestart()) return 2;
    }
    if (options_.verifyEvery != 0 && done_ % options_.verifyEvery == 0) {
      VerifyAll(&differences);
      if (!options_.quiet) {
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::fprintf(stderr, "soak: %llu operations, %.1f s\n", Ops(), s);
      }
    }
  }
  // A last full check, then one more kill and restart so that the final state must also survive
  // SIGKILL.
  VerifyAll(&differences);
  if (!KillAndRestart()) return 2;
  // Differences from the periodic and final verifies join the mismatches that decide the exit
  // status.
  mismatches_ += differences;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  std::printf(
      "soak: %llu operations (%llu reads, %llu writes) in %.1f s, %.0f per second, seed %llu\n"
      "soak: mismatches %llu, failed requests %llu, kill -9 restarts %llu, writes lost after kill -9 %llu\n",
      Ops(), static_cast<unsigned long long>(reads_), static_cast<unsigned long long>(writes_), seconds,
      static_cast<double>(done_) / seconds, static_cast<unsigned long long>(options_.seed),
      static_cast<unsigned long long>(mismatches_), static_cast<unsigned long long>(failures_),
      static_cast<unsigned long long>(restarts_), static_cast<unsigned long long>(lost_));
  std::fflush(stdout);
  // Exit 0 only when there were no mismatches, no failed requests and no values lost across
  // restarts.
  return mismatches_ == 0 && failures_ == 0 && lost_ == 0 ? 0 : 1;
}

std::string ProgramDir() {
  char path[PATH_MAX];
  // readlink does not terminate the path, hence the room kept for the NUL and the explicit
  // terminator. Any failure falls back to the current directory.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  path[n] = '\0';
  std::string p(path);
  // The directory of the executable, without a trailing slash.
  return p.substr(0, p.rfind('/'));
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  // Succeeds only when both the write and the close succeed, since a buffered write error may
  // first appear at fclose.
  const bool ok = std::fputs(text.c_str(), f) >= 0;
  return std::fclose(f) == 0 && ok;
}

int Usage(const char* why) {
  std::fprintf(stderr,
               "soak: %s\nusage: soak [--ops N] [--seed S] [--kills K] [--timeout T10MS] [--sim PATH]\n"
               "            [--driver PATH] [--image FILE] [--verify-every N] [--quiet]\n",
               why);
  // 64 is the exit status for usage errors.
  return 64;
}

bool Number(const char* text, uint64_t max, uint64_t* out) {
  // Requires a leading digit, which rejects signs, spaces and empty text that strtoull would
  // accept. The whole text must be consumed and the value must not exceed max.
  if (text == nullptr || *text < '0' || *text > '9') return false;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (*end != '\0' || v > max) return false;
  *out = v;
  return true;
}

}  // namespace
}  // namespace soak

int main(int argc, char** argv) {
  using namespace soak;
  Options o;
  // A clock-based default seed; the summary prints it so the run can be repeated with --seed.
  o.seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  const std::string here = ProgramDir();
  // The simulator and driver default to paths beside the executable.
  o.sim = here + "/s5sim";
  o.driver = here + "/../lib/libkesta.so";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    uint64_t n = 0;
    if (arg == "--quiet") {
      o.quiet = true;
      continue;
    }
    // Every option except --quiet takes a value. --ops must be above zero, --kills at most 1000
    // and --timeout at most 100000.
    if (value == nullptr) return Usage(("value missing after " + arg).c_str());
    ++i;
    if (arg == "--ops" && Number(value, UINT64_MAX, &n) && n > 0) o.ops = n;
    else if (arg == "--seed" && Number(value, UINT64_MAX, &n)) o.seed = n;
    else if (arg == "--kills" && Number(value, 1000, &n)) o.kills = static_cast<int>(n);
    else if (arg == "--timeout" && Number(value, 100000, &n)) o.timeout10ms = static_cast<int32_t>(n);
    else if (arg == "--verify-every" && Number(value, UINT64_MAX, &n)) o.verifyEvery = n;
    else if (arg == "--sim") o.sim = value;
    else if (arg == "--driver") o.driver = value;
    else if (arg == "--image") o.image = value;
    else return Usage(("bad option or value: " + arg + " " + value).c_str());
  }

  // A directory of its own for the init file and the station map, which
  // the driver and the card library find in the current directory.
  char dirTemplate[] = "/tmp/kesta-soak-XXXXXX";
  // mkdtemp fills in the XXXXXX of dirTemplate in place.
  if (mkdtemp(dirTemplate) == nullptr) return 2;
  const std::string dir = dirTemplate;
  const bool ownImage = o.image.empty();
  if (ownImage) o.image = dir + "/image.bin";
  // A relative image path is made absolute because the process later changes into the temporary
  // directory, and restarts must open the same file.
  if (o.image[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) != nullptr) o.image = std::string(cwd) + "/" + o.image;
  }
  unlink(o.image.c_str());  // every run starts from a zeroed memory
  // Stays 2 unless Run is reached, so every set-up failure exits with 2.
  int status = 2;
  {
    SimControl sim(o.sim, o.image);
    DriverLink driver;
    std::string error;
    // Port 0 is passed, and the port actually in use is then read back through sim.port() for
    // H1TCP.CFG.
    if (!sim.Start(0, &error)) {
      std::fprintf(stderr, "soak: %s\n", error.c_str());
    } else if (chdir(dir.c_str()) != 0 || (unsetenv("H1TCP_CONFIG"), false) ||
               !WriteFile("KESTA01.INT", "CARD = 0\nRTSAP = READ\nWTSAP = WRITE\n01 = 080006010203 , PLC1\n") ||
               !WriteFile("H1TCP.CFG", "0 080006010203 = 127.0.0.1:" + std::to_string(sim.port()) + "\n")) {
      std::fprintf(stderr, "soak: cannot prepare %s\n", dir.c_str());
    } else if (!driver.Load(o.driver, &error)) {
      std::fprintf(stderr, "soak: cannot load the driver %s: %s\n", o.driver.c_str(), error.c_str());
    } else if (driver.ColdStart(o.timeout10ms) != 0) {
      std::fprintf(stderr, "soak: cold start failed\n");
    } else {
      // The soak runs only after a successful cold start, and EndVpi follows whatever Run returns.
      Soak soak(o, driver, sim, dir);
      status = soak.Run();
      driver.EndVpi();
    }
  }
  // The inner block has ended the lifetimes of sim and driver before the files and the directory
  // are removed. A user-supplied image is kept, and only the image created here is removed.
  unlink((dir + "/KESTA01.INT").c_str());
  unlink((dir + "/H1TCP.CFG").c_str());
  if (ownImage) unlink(o.image.c_str());
  rmdir(dir.c_str());
  return status;
}
