#include "pace.h"

#include <gtest/gtest.h>

namespace s5sim {
namespace {

// A request waits for the end of the cycle it arrived in, also when it
// arrives the moment a cycle begins.
TEST(Pace, ARequestWaitsForTheEndOfItsCycle) {
  struct Case {
    uint64_t start;
    uint32_t scan;
    uint64_t now;
    uint64_t end;
  } const cases[] = {
      {1000, 100, 1000, 1100}, {1000, 100, 1001, 1100}, {1000, 100, 1099, 1100},
      {1000, 100, 1100, 1200}, {1000, 7, 1050, 1050 + 6}, {1000, 100, 999, 999},
      {1000, 0, 1234, 1234},   {0, 1, 5, 6},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(CycleEndMs(k.start, k.scan, k.now), k.end) << k.start << " " << k.scan << " " << k.now;
  }
}

}  // namespace
}  // namespace s5sim
