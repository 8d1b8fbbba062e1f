// A cold start through VpiMain on an init file made of the fuzz input. The
// file may hold anything: lines of any length, NULs, carriage returns,
// signs, repeated and zero stations. Whatever it holds, the cold start
// answers 0, touches nothing outside the work area, leaves every station
// entry and TSAP well formed, and reads the same file the same way twice.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "core/work_area.h"
#include "driver_harness.h"
#include "fuzz_bytes.h"

namespace {

using namespace kesta;
using namespace kesta::test;

void Check(bool ok) {
  if (!ok) std::abort();
}

// The driver reads the init file from the current directory; the fuzzer
// keeps relative paths of its own, so the directory is changed only around
// each cold start.
struct Fixture {
  Fixture() : home(std::filesystem::current_path()) {
    std::random_device random;
    for (unsigned attempt = 0;; ++attempt) {
      dir = std::filesystem::temp_directory_path() /
            ("kesta-fuzz-init-" + std::to_string(random()) + "-" + std::to_string(attempt));
      if (std::filesystem::create_directory(dir)) break;
    }
  }
  ~Fixture() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::filesystem::path home;
  std::filesystem::path dir;
  DriverHarness harness;
  std::vector<uint8_t> first = std::vector<uint8_t>(kWorkAreaSize);
};

// A TSAP as StoreTsap leaves it: eight characters, none a NUL, then a NUL.
bool TsapWellFormed(const uint8_t* tsap) {
  for (size_t i = 0; i < 8; ++i) {
    if (tsap[i] == 0) return false;
  }
  return tsap[8] == 0;
}

int32_t ColdStart(DriverHarness& h) {
  ColdStartParams params{};
  params.openDriver = 1;
  uint8_t* work = h.work();
  // What an earlier start left must not matter.
  std::memset(work, 0x5A, kWorkAreaSize);
  PoisonGuard(work - DriverHarness::kGuard, DriverHarness::kGuard);
  PoisonGuard(work + kWorkAreaSize, DriverHarness::kGuard);
  const int32_t result = h.Call(1, &params);
  UnpoisonGuard(work - DriverHarness::kGuard, DriverHarness::kGuard);
  UnpoisonGuard(work + kWorkAreaSize, DriverHarness::kGuard);
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fixture;
  Fixture* f = &fixture;
  DriverHarness& h = f->harness;
  std::filesystem::current_path(f->dir);
  {
    std::FILE* file = std::fopen("KESTA01.INT", "wb");
    Check(file != nullptr);
    Check(size == 0 || std::fwrite(data, 1, size, file) == size);
    std::fclose(file);
  }

  h.log.clear();
  Check(ColdStart(h) == 0);
  Check(h.GuardsIntact());
  uint8_t* work = h.work();
  Check(IsActive(work));
  Check(CardNumber(work) <= 4);
  Check(TsapWellFormed(ReadTsap(work)) && TsapWellFormed(WriteTsap(work)));
  Check((StationFlags(work, 0) & STATION_DEFINED) == 0);
  for (uint32_t s = 0; s < kStationCount; ++s) {
    const uint8_t flags = StationFlags(work, s);
    Check(flags == 0 || flags == STATION_DEFINED);
    Check(StationConn(work, s, Direction::Read) == kNoConnection);
    Check(StationConn(work, s, Direction::Write) == kNoConnection);
    if (flags == STATION_DEFINED) Check(TsapWellFormed(StationTsap(work, s)));
  }
  // Every line logged is one line of text.
  for (const LogLine& line : h.log.lines()) Check(line.text.find('\n') == std::string::npos);

  // The same file, once more: the same work area.
  std::memcpy(f->first.data(), work, kWorkAreaSize);
  Check(ColdStart(h) == 0);
  Check(std::memcmp(f->first.data(), work, kWorkAreaSize) == 0);
  // Nothing of this input stays allocated: libFuzzer would take it for a leak.
  h.log.clear();
  h.card.calls.clear();
  h.platform.loadAttempts.clear();
  h.platform.entryLookups.clear();
  h.platform.sleeps.clear();
  std::filesystem::current_path(f->home);
  return 0;
}
