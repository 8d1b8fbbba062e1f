// One soak run: random reads and writes of every gate kind through the
// driver, each checked against the shadow memory, with full read-backs and
// kill -9 restarts of the simulator in between. The operations are in
// soak_operations.cpp, the run itself in soak_run.cpp.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "driver_link.h"
#include "shadow_memory.h"
#include "sim_control.h"

namespace soak {

inline constexpr int32_t kGateWord = 0;
inline constexpr int32_t kGateFloat = 3;
inline constexpr int32_t kGateLong = 4;
inline constexpr int32_t kGateDigital = 6;
inline constexpr int32_t kGateString = 7;
inline constexpr size_t kStringSlot = 81;
inline constexpr size_t kGuard = 16;
inline constexpr uint8_t kGuardByte = 0xEE;
inline constexpr size_t kMaxFrameData = 4144;  // data bytes one request may cover
inline constexpr size_t kReportedLines = 30;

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

inline std::string Hex(unsigned value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", digits, value);
  return text;
}

inline std::string DbAddress(uint8_t db, unsigned word, char suffix) {
  return "01" + Hex(db, 2) + Hex(word, 3) + suffix;
}

inline std::string ByteAddress(char area, unsigned byte, char bit) {
  return std::string("01-") + area + Hex(byte, 2) + bit;
}

inline uint16_t GetLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t GetLe32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t FloatBits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}
inline float BitsFloat(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// The host's value storage for one request, with guard bytes behind it.
class HostBuffer {
 public:
  explicit HostBuffer(size_t size, uint8_t fill = 0xA5) : size_(size), bytes_(size + kGuard, kGuardByte) {
    std::memset(bytes_.data(), fill, size);
  }
  uint8_t* data() { return bytes_.data(); }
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
  Soak(const Options& options, DriverLink& driver, SimControl& sim, const std::string& dir)
      : options_(options), driver_(driver), sim_(sim), dir_(dir), rnd_(options.seed) {}

  int Run();

 private:
  using Op = std::function<void()>;

  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(rnd_() % n); }
  bool Chance(uint32_t percent) { return Below(100) < percent; }
  // A block count from 1 to `max`: mostly short, now and then the longest.
  uint32_t Count(uint32_t max) {
    if (max <= 1) return 1;
    if (Chance(5)) return max;
    if (Chance(15)) return 1 + Below(max);
    return 1 + Below(max < 64 ? max : 64);
  }
  float RandomFloat() {
    if (Chance(5)) return 0.0f;
    const int32_t k = static_cast<int32_t>(Below(1u << 22)) - (1 << 21);
    return std::ldexp(static_cast<float>(k), static_cast<int>(Below(41)) - 20);
  }

  void Mismatch(const std::string& what) {
    ++mismatches_;
    if (++reported_ <= kReportedLines) std::fprintf(stderr, "soak: op %llu: %s\n", Ops(), what.c_str());
  }
  // A request that should have succeeded did not.
  void Failed(const std::string& gate, int32_t rc) {
    ++failures_;
    if (++reported_ <= kReportedLines) {
      std::fprintf(stderr, "soak: op %llu: %s gave %d\n", Ops(), gate.c_str(), rc);
      for (const std::string& line : driver_.recentErrors()) std::fprintf(stderr, "  driver: %s\n", line.c_str());
    }
    // Whatever became of it, the shadow takes the controller's memory as
    // it now is, so that one failure is not counted again as mismatches.
    resync_ = true;
  }
  unsigned long long Ops() const { return static_cast<unsigned long long>(done_); }

  int32_t Read(const std::string& a, int32_t type, uint32_t count, bool block, HostBuffer& b) {
    ++reads_;
    const int32_t rc = driver_.Read(a, type, static_cast<int32_t>(count), block, b.data());
    if (rc != 0) Failed("read " + a, rc);
    if (!b.GuardIntact()) Mismatch("read " + a + " stored beyond its count");
    return rc;
  }
  bool Write(const std::string& a, int32_t type, uint32_t count, bool block, HostBuffer& b) {
    ++writes_;
    const int32_t rc = driver_.Write(a, type, static_cast<int32_t>(count), block, b.data());
    if (rc != 0) Failed("write " + a, rc);
    return rc == 0;
  }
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
  // Every operation with its weight in the random choice.
  std::vector<std::pair<int, Op>> Operations();
  void RunOneOf(const std::vector<std::pair<int, Op>>& table, int totalWeight);
  void PrintSummary(double seconds) const;
  uint8_t* AreaShadow(char area) {
    return area == 'M' ? shadow_.flags.data() : area == 'A' ? shadow_.outputs.data() : shadow_.inputs.data();
  }
  static uint32_t AreaSize(char area) { return area == 'M' ? kFlagBytes : kIoBytes; }

  const Options& options_;
  DriverLink& driver_;
  SimControl& sim_;
  std::string dir_;
  std::mt19937_64 rnd_;
  ShadowMemory shadow_;
  uint64_t done_ = 0;
  uint64_t reads_ = 0;
  uint64_t writes_ = 0;
  uint64_t mismatches_ = 0;
  uint64_t failures_ = 0;
  uint64_t lost_ = 0;
  uint64_t restarts_ = 0;
  uint64_t reported_ = 0;
  bool resync_ = false;
};

}  // namespace soak
