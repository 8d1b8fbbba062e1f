// The read plan against the driver and a simulated controller: whatever the
// gates and the memory, every planned value is the single read's value,
// byte for byte, before and after writes; a refusal stays with its gates.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "child_process.h"
#include "controller.h"
#include "driver_log.h"
#include "driver_session.h"
#include "gate_ops.h"
#include "image.h"
#include "read_plan.h"

namespace kestatool {
namespace {

constexpr int kShortDb = 9;        // 4 words long: gates beyond are refused
constexpr uint16_t kShortDbWords = 4;

// One simulated controller, station 0A, whose memory the test fills through
// the image file, and a cold-started VPI that reaches it.
class PlanFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    dir_ = fs::temp_directory_path() / ("read_plan_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    const std::string image = (dir_ / "plc.img").string();
    const std::string dbArg = std::to_string(kShortDb) + "=" + std::to_string(kShortDbWords);
    ASSERT_TRUE(sim_.Start({"--image", image, "--db", dbArg}));
    config_.dbWords[kShortDb] = kShortDbWords;
    std::string error;
    ASSERT_TRUE(image_.Open(image, config_, &error)) << error;
    std::ofstream(dir_ / "KESTA01.INT") << "0A = 08000601020A , TAMBOR\n";
    std::ofstream(dir_ / "H1TCP.CFG") << "0 08000601020A = 127.0.0.1:" << sim_.port() << "\n";
    setenv("H1TCP_CONFIG", (dir_ / "H1TCP.CFG").string().c_str(), 1);
    SessionOptions options;
    options.driverPath = DRIVER_PATH;
    options.directory = dir_.string();
    options.interrupted = [this] { return stopAsked_; };
    ASSERT_TRUE(session_.Load(options, &error)) << error;
    ASSERT_EQ(session_.Start(), 0);
  }
  void TearDown() override {
    session_.End();
    sim_.Stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  Gate Checked(const std::string& address) {
    Gate g;
    g.address = address;
    EXPECT_EQ(ParseGate(session_, g, false).result, 0) << address;
    return g;
  }

  bool stopAsked_ = false;  // what the session's host answers when asked to stop
  std::filesystem::path dir_;
  posix_test::SimProcess sim_;
  s5sim::ControllerConfig config_;
  s5sim::MemoryImage image_;
  DriverLog log_;
  DriverSession session_{&log_};
};

std::string Hex(const char* format, unsigned a, unsigned b = 0, unsigned c = 0) {
  char text[32];
  std::snprintf(text, sizeof text, format, a, b, c);
  return text;
}

// A random address of any kind the driver reads from a controller, mostly
// close together in a few data blocks, some in the short one.
std::string RandomAddress(std::mt19937& rng) {
  auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
  const unsigned db = std::array<unsigned, 3>{1, 2, kShortDb}[pick(3)];
  const unsigned word = pick(db == kShortDb ? 8 : 160);
  switch (pick(10)) {
    case 0: return Hex("0A%02X%03X", db, word);
    case 1: return Hex("0A%02X%03X%X", db, word, pick(16));
    case 2: return Hex("0A%02X%03XS", db, word);
    case 3: return Hex("0A%02X%03XN", db, word);
    case 4: return Hex("0A%02X%03XL", db, word & ~1u);
    case 5: return Hex("0A%02X%03XY", db, word & ~1u);
    case 6: {
      const unsigned length = 2 * (1 + pick(6));
      return Hex("0A%02X%03X$%02u", db, word / (length / 2) * (length / 2), length);
    }
    case 7: return pick(2) ? Hex("0A-M%02X", pick(256)) : Hex("0A-M%02X%u", pick(256), pick(8));
    case 8: return Hex("0A-E%02X", pick(0x80));
    default: return Hex("0A-A%02X%u", pick(0x80), pick(8));
  }
}

void FillRandom(uint8_t* memory, size_t size, std::mt19937& rng) {
  for (size_t i = 0; i < size; ++i) memory[i] = static_cast<uint8_t>(rng());
}

// Every gate's planned outcome and value against its single read.
void ExpectPlanMatchesSingles(DriverSession& session, const std::vector<Gate>& gates, ReadPlan* plan,
                              const std::string& context) {
  std::vector<PlannedRead> planned;
  ReadPlanned(session, gates, plan, &planned);
  for (size_t i = 0; i < gates.size(); ++i) {
    uint8_t single[kSingleBufferSize] = {};
    const Outcome o = ReadGate(session, gates[i], single);
    ASSERT_EQ(planned[i].outcome.result, o.result) << context << " gate " << gates[i].address;
    if (o.result != 0) continue;
    ASSERT_EQ(0, std::memcmp(planned[i].buffer, single, sizeof single)) << context << " gate " << gates[i].address;
  }
}

TEST_F(PlanFixture, PlannedValuesEqualSingleReadsBeforeAndAfterWrites) {
  // A fixed seed, so a failure repeats; KESTA_PLAN_SEED tries another.
  const char* given = std::getenv("KESTA_PLAN_SEED");
  const unsigned seed = given != nullptr ? static_cast<unsigned>(std::strtoul(given, nullptr, 10)) : 20260504u;
  const std::string context = "seed " + std::to_string(seed);
  std::mt19937 rng(seed);
  for (int round = 0; round < 12; ++round) {
    FillRandom(image_.memory(), s5sim::MemorySize(config_), rng);
    std::vector<Gate> gates;
    const int n = 1 + static_cast<int>(rng() % 60);
    for (int i = 0; i < n; ++i) gates.push_back(Checked(RandomAddress(rng)));
    PlanOptions options;
    options.maxGapWords = static_cast<int32_t>(rng() % 40);
    options.maxWords = 1 + static_cast<int32_t>(rng() % 200);
    ReadPlan plan = PlanReads(gates, options);
    ASSERT_LE(plan.Requests(), gates.size()) << context;
    ASSERT_NO_FATAL_FAILURE(ExpectPlanMatchesSingles(session_, gates, &plan, context));
    // Writes through the driver, then the same comparison: the plan reads
    // what was written wherever it lies in its block.
    for (int w = 0; w < 8; ++w) {
      const Gate& g = gates[rng() % gates.size()];
      uint8_t value[kSingleBufferSize] = {};
      for (size_t k = 0; k < kesta::kMaxStringLength && k < sizeof value - 1; ++k) value[k] = 'a' + rng() % 26;
      value[StringLength(g.fields)] = 0;
      kesta::PutLe16(value + kSingleValueOffset, static_cast<uint16_t>(rng() & UnsignedLimit(g.fields)));
      WriteGate(session_, g, value);
    }
    ASSERT_NO_FATAL_FAILURE(ExpectPlanMatchesSingles(session_, gates, &plan, context));
  }
}

TEST_F(PlanFixture, GatesOfOneAreaShareRequestsWithinGapAndLimit) {
  // DB 1 words 0, 2 and 40; flags 0x10 and 0x12; DB 2 word 5; station status.
  const std::vector<Gate> gates = {Checked("0A01000"), Checked("0A01002Y"), Checked("0A01040"),
                                   Checked("0A-M10"),  Checked("0A-M123"),  Checked("0A02005"),
                                   Checked("S0A")};
  struct Case {
    int32_t gap, maxWords;
    size_t requests;
  } cases[] = {
      {0, kMaxPlanWords, 6},   // gap 0 joins touching neighbours only: every gate apart
      {1, kMaxPlanWords, 4},   // DB 1 words 0 to 3 in one, flags 0x10 and 0x12 in one
      {64, kMaxPlanWords, 3},  // DB 1 words 0 to 0x40 in one
      {64, 2, 5},              // a limit of 2 words keeps DB 1 apart again
  };
  for (const Case& c : cases) {
    const ReadPlan plan = PlanReads(gates, PlanOptions{c.gap, c.maxWords});
    EXPECT_EQ(plan.Requests(), c.requests) << "gap " << c.gap << " max " << c.maxWords;
  }
}

TEST_F(PlanFixture, RefusalIsPinnedToTheGatesOutsideTheShortBlock) {
  // DB 9 has 4 words: words 0 to 3 read, word 6 and the double word at 4 do not.
  const std::vector<Gate> gates = {Checked("0A09000"), Checked("0A09003"), Checked("0A09004L"),
                                   Checked("0A09006")};
  ReadPlan plan = PlanReads(gates, PlanOptions{});
  ASSERT_EQ(plan.Requests(), 1u);
  std::vector<PlannedRead> out;
  ReadPlanned(session_, gates, &plan, &out);
  EXPECT_EQ(out[0].outcome.result, 0);
  EXPECT_EQ(out[1].outcome.result, 0);
  EXPECT_EQ(out[2].outcome.result, 1);
  EXPECT_EQ(out[3].outcome.result, 1);
  EXPECT_FALSE(out[2].outcome.reason.empty());
  // The split stays: the good gates still share one request.
  const size_t after = plan.Requests();
  ReadPlanned(session_, gates, &plan, &out);
  EXPECT_EQ(plan.Requests(), after);
  EXPECT_EQ(out[0].outcome.result, 0);
}

TEST_F(PlanFixture, AHostThatStopsStartsNoFurtherRequest) {
  // Three areas, three requests; the host stops after the first.
  const std::vector<Gate> gates = {Checked("0A01000"), Checked("0A02000"), Checked("0A-M10")};
  ReadPlan plan = PlanReads(gates, PlanOptions{});
  ASSERT_EQ(plan.Requests(), 3u);
  std::vector<PlannedRead> out;
  int requests = 0;
  ReadPlanned(session_, gates, &plan, &out, [&] {
    ++requests;
    stopAsked_ = true;
  });
  EXPECT_EQ(requests, 1);
  size_t read = 0;
  for (const PlannedRead& r : out) {
    EXPECT_TRUE(r.done);
    if (r.outcome.result == 0 && !r.outcome.interrupted) ++read;
  }
  EXPECT_EQ(read, 1u);
  EXPECT_EQ(std::count_if(out.begin(), out.end(), [](const PlannedRead& r) { return r.outcome.interrupted; }), 2);
}

}  // namespace
}  // namespace kestatool
