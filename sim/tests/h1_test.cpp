// The simulator's H1 options and its fault injection for frames.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "h1_impairment.h"
#include "h1_options.h"

namespace s5sim {
namespace {

TEST(H1Options, EachOptionAndItsErrors) {
  H1Options o;
  std::string error;
  EXPECT_EQ(ParseH1Option("--h1", "eth1", &o, &error), 2);
  EXPECT_EQ(o.interface, "eth1");
  EXPECT_EQ(ParseH1Option("--h1-drop", "20", &o, &error), 2);
  EXPECT_EQ(o.incoming.dropPercent, 20u);
  EXPECT_EQ(o.outgoing.dropPercent, 20u);
  EXPECT_EQ(ParseH1Option("--h1-drop-out", "5", &o, &error), 2);
  EXPECT_EQ(o.incoming.dropPercent, 20u);
  EXPECT_EQ(o.outgoing.dropPercent, 5u);
  EXPECT_EQ(ParseH1Option("--h1-delay", "7", &o, &error), 2);
  EXPECT_EQ(o.incoming.delayMs, 7u);
  EXPECT_EQ(ParseH1Option("--h1-no-checksum", nullptr, &o, &error), 1);
  EXPECT_TRUE(o.noChecksum);
  EXPECT_EQ(ParseH1Option("--listen", "x", &o, &error), 0);

  const std::vector<std::pair<std::string, const char*>> bad = {
      {"--h1-drop", "101"}, {"--h1-duplicate", "-1"}, {"--h1-reorder", "x"},
      {"--h1", ""},         {"--h1-delay", nullptr},  {"--h1-bogus", "1"},
  };
  for (const auto& [arg, value] : bad) {
    error.clear();
    EXPECT_EQ(ParseH1Option(arg, value, &o, &error), -1) << arg;
    EXPECT_EQ(error.rfind(arg, 0), 0u) << error;
  }
}

std::vector<uint8_t> Frame(uint8_t tag) { return std::vector<uint8_t>(60, tag); }

std::vector<uint8_t> Tags(const std::vector<std::vector<uint8_t>>& frames) {
  std::vector<uint8_t> tags;
  for (const auto& f : frames) tags.push_back(f[0]);
  return tags;
}

TEST(ImpairedPath, DropsDuplicatesReordersAndDelays) {
  struct Case {
    const char* what;
    Impairment config;
    std::vector<uint8_t> expected;  // tags out, for frames 1 2 3 in
  };
  Impairment drop, dup, reorder, none;
  drop.dropPercent = 100;
  dup.duplicatePercent = 100;
  reorder.reorderPercent = 100;
  const Case cases[] = {
      {"nothing", none, {1, 2, 3}},
      {"every frame dropped", drop, {}},
      {"every frame twice", dup, {1, 1, 2, 2, 3, 3}},
      {"every other frame overtaken", reorder, {2, 1}},  // 3 is held until its time is up
  };
  for (const Case& c : cases) {
    ImpairedPath path(c.config, 1);
    for (uint8_t tag = 1; tag <= 3; ++tag) path.Add(Frame(tag).data(), 60, 1000);
    std::vector<std::vector<uint8_t>> out;
    path.Due(1000, &out);
    EXPECT_EQ(Tags(out), c.expected) << c.what;
  }
  // A held frame goes on its own after a while; a delayed one when due.
  ImpairedPath held(reorder, 1);
  held.Add(Frame(9).data(), 60, 1000);
  std::vector<std::vector<uint8_t>> out;
  held.Due(1000, &out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(held.NextDue(), 1000 + ImpairedPath::kHoldMs);
  held.Due(1000 + ImpairedPath::kHoldMs, &out);
  EXPECT_EQ(Tags(out), std::vector<uint8_t>{9});

  Impairment delay;
  delay.delayMs = 40;
  ImpairedPath slow(delay, 1);
  slow.Add(Frame(5).data(), 60, 1000);
  out.clear();
  slow.Due(1039, &out);
  EXPECT_TRUE(out.empty());
  slow.Due(1040, &out);
  EXPECT_EQ(Tags(out), std::vector<uint8_t>{5});
}

}  // namespace
}  // namespace s5sim
