#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace s5sim {
namespace {

bool Parse(std::vector<std::string> args, Options* out, std::string* error) {
  args.insert(args.begin(), "s5sim");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  return ParseOptions(static_cast<int>(argv.size()), argv.data(), out, error);
}

TEST(Options, ReadsLayoutFaultsAndListenAddress) {
  Options o;
  std::string error;
  ASSERT_TRUE(Parse({"--listen", "[::1]:0", "--db-words", "100", "--db", "3=0", "--db", "255=65535",
                     "--error", "db7=9", "--error", "db=4", "--error", "ab=2", "--delay", "50",
                     "--drop-after", "3", "--max-dt", "1", "--tpdu-size", "128", "--verbose",
                     "--idle-timeout", "0", "--max-connections", "7"},
                    &o, &error))
      << error;
  EXPECT_EQ(o.host, "::1");
  EXPECT_EQ(o.port, "0");
  EXPECT_EQ(o.controller.dbWords[0], 100);
  EXPECT_EQ(o.controller.dbWords[3], 0);
  EXPECT_EQ(o.controller.dbWords[255], 65535);
  ASSERT_EQ(o.controller.forcedErrors.size(), 3u);
  EXPECT_EQ(o.controller.forcedErrors[0].db, 7);
  EXPECT_EQ(o.controller.forcedErrors[0].error, 9);
  EXPECT_EQ(o.controller.forcedErrors[1].db, -1);
  EXPECT_EQ(o.controller.forcedErrors[2].org, kOrgOutputs);
  EXPECT_EQ(o.faults.delayMs, 50u);
  EXPECT_EQ(o.faults.dropAfter, 3u);
  EXPECT_EQ(o.faults.maxDtData, 1u);
  EXPECT_EQ(o.tpduSize, 128u);
  EXPECT_TRUE(o.verbose);
  EXPECT_EQ(o.idleTimeoutS, 0u);
  EXPECT_EQ(o.maxConnections, 7u);
}

// Each --tcp-role binds to the --tcp before it.
TEST(Options, ReadsPlainTcpListenersWithTheirRolesAndTheScanTime) {
  Options o;
  std::string error;
  ASSERT_TRUE(Parse({"--tcp", "127.0.0.1:2000", "--tcp-role", "fetch", "--tcp", "[::1]:0", "--tcp",
                     "0.0.0.0:2001", "--tcp-role", "write", "--scan-ms", "25"},
                    &o, &error))
      << error;
  ASSERT_EQ(o.tcp.size(), 3u);
  EXPECT_EQ(o.tcp[0].port, "2000");
  EXPECT_EQ(o.tcp[0].role, TcpRole::kFetch);
  EXPECT_EQ(o.tcp[1].host, "::1");
  EXPECT_EQ(o.tcp[1].role, TcpRole::kBoth);
  EXPECT_EQ(o.tcp[2].role, TcpRole::kWrite);
  EXPECT_EQ(o.scanMs, 25u);
  EXPECT_EQ(o.host, "127.0.0.1") << "the ISO-on-TCP address stays its own";
}

TEST(Options, RefusesWhatItCannotRead) {
  const std::vector<std::vector<std::string>> bad = {
      {"--listen", "127.0.0.1"},   {"--listen", "h:70000"}, {"--db", "256=1"},
      {"--db", "1=65536"},         {"--db", "1"},           {"--error", "xb=1"},
      {"--error", "db300=1"},      {"--error", "mb=256"},   {"--error", "eb=0"},   {"--tpdu-size", "64"},
      {"--drop-after", "0"},       {"--delay", "-1"},       {"--max-dt", "0"},
      {"--image"},                 {"--bogus", "1"},        {"stray"},
      {"--idle-timeout", "-1"},    {"--idle-timeout", "86401"}, {"--max-connections", "0"},
      {"--tcp", "127.0.0.1"},      {"--tcp-role", "fetch"},  {"--tcp", "h:1", "--tcp-role", "read"},
      {"--scan-ms", "0"},          {"--scan-ms", "60001"},
  };
  for (const auto& args : bad) {
    Options o;
    std::string error;
    EXPECT_FALSE(Parse(args, &o, &error)) << args[0];
    EXPECT_FALSE(error.empty()) << args[0];
  }
}

}  // namespace
}  // namespace s5sim
