#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include "soak.h"

namespace soak {

void Soak::VerifyAll(uint64_t* differences) {
  auto differ = [&](const std::string& what) {
    ++*differences;
    if (++reported_ <= kReportedLines) std::fprintf(stderr, "soak: op %llu: %s\n", Ops(), what.c_str());
  };
  for (uint8_t db : {kWordBlock, kDoubleBlock, kTextBlock}) {
    HostBuffer b(2 * kDbWords);
    const std::string a = DbAddress(db, 0, ' ');
    if (Read(a, kGateWord, kDbWords, true, b) != 0) continue;
    for (uint16_t w = 0; w < kDbWords; ++w) {
      const uint16_t got = GetLe16(b.data() + 2 * w);
      if (got != shadow_.Word(db, w)) {
        differ("DB" + std::to_string(db) + " word " + std::to_string(w) + ": expected 0x" +
               Hex(shadow_.Word(db, w), 4) + ", read 0x" + Hex(got, 4));
        shadow_.SetWord(db, w, got);
      }
    }
  }
  {
    HostBuffer b(2 * kDbWords);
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
  WordWrite();  // the last thing before the kill is an acknowledged write
  const uint16_t port = sim_.port();
  sim_.Kill();
  std::string error;
  bool started = false;
  for (int attempt = 0; attempt < 20 && !started; ++attempt) {
    started = sim_.Start(port, &error);
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!started) {
    std::fprintf(stderr, "soak: the simulator did not start again on port %u: %s\n", port, error.c_str());
    return false;
  }
  ++restarts_;
  VerifyAll(&lost_);
  return true;
}

std::vector<std::pair<int, Soak::Op>> Soak::Operations() {
  return {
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
}

void Soak::RunOneOf(const std::vector<std::pair<int, Op>>& table, int totalWeight) {
  int pick = static_cast<int>(Below(static_cast<uint32_t>(totalWeight)));
  for (const auto& entry : table) {
    if (pick < entry.first) {
      entry.second();
      return;
    }
    pick -= entry.first;
  }
}

void Soak::PrintSummary(double seconds) const {
  std::printf(
      "soak: %llu operations (%llu reads, %llu writes) in %.1f s, %.0f per second, seed %llu\n"
      "soak: mismatches %llu, failed requests %llu, kill -9 restarts %llu, writes lost after kill -9 %llu\n",
      Ops(), static_cast<unsigned long long>(reads_), static_cast<unsigned long long>(writes_), seconds,
      static_cast<double>(done_) / seconds, static_cast<unsigned long long>(options_.seed),
      static_cast<unsigned long long>(mismatches_), static_cast<unsigned long long>(failures_),
      static_cast<unsigned long long>(restarts_), static_cast<unsigned long long>(lost_));
  std::fflush(stdout);
}

int Soak::Run() {
  const std::vector<std::pair<int, Op>> table = Operations();
  int total = 0;
  for (const auto& entry : table) total += entry.first;

  const auto t0 = std::chrono::steady_clock::now();
  uint64_t differences = 0;
  VerifyAll(&differences);  // a new image: all zero
  int nextKill = 1;
  auto killAt = [&](int k) { return options_.ops * static_cast<uint64_t>(k) / static_cast<uint64_t>(options_.kills + 1); };
  for (done_ = 0; done_ < options_.ops;) {
    RunOneOf(table, total);
    ++done_;
    if (resync_) {
      uint64_t ignored = 0;
      VerifyAll(&ignored);
      resync_ = false;
    }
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
  VerifyAll(&differences);
  if (!KillAndRestart()) return 2;
  mismatches_ += differences;
  PrintSummary(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  return mismatches_ == 0 && failures_ == 0 && lost_ == 0 ? 0 : 1;
}

}  // namespace soak
