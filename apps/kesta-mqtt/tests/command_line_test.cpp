// kesta-mqtt's command line on its own: what each form sets, prints and
// ends with.
#include "command_line.h"

#include <gtest/gtest.h>

namespace mqttgw {
namespace {

TEST(MqttCommandLine, FormsSetTheirFieldsOrEndWithAMessage) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string printed;  // the start of stdout, else of stderr; "" when it goes on
    CommandLine expected;
  } cases[] = {
      {{"gw.toml"}, -1, "", {"gw.toml", "", false, ""}},
      {{"--check", "gw.toml", "--driver", "/x/libkesta.so", "--log-level=info"}, -1, "",
       {"gw.toml", "/x/libkesta.so", true, "info"}},
      {{"--driver=/y.so", "--log-level", "none", "--", "-odd.toml"}, -1, "", {"-odd.toml", "/y.so", false, "none"}},
      {{"--version"}, 0, "kesta-mqtt 9.8.7\n", {}},
      {{"gw.toml", "--help"}, 0, "kesta-mqtt: the gates of S5 controllers on an MQTT broker\nUsage: kesta-mqtt", {}},
      {{"-h"}, 0, "kesta-mqtt: the gates", {}},
      {{}, 64, "config is required\nRun with --help for more information.\n", {}},
      {{"--check"}, 64, "config is required", {}},
      {{"a.toml", "b.toml"}, 64, "The following argument was not expected: b.toml\nRun with --help", {}},
      {{"a.toml", "--foo"}, 64, "The following argument was not expected: --foo", {}},
      {{"a.toml", "--driver"}, 64, "--driver: 1 required TEXT missing", {}},
      {{"a.toml", "--log-level"}, 64, "--log-level: 1 required TEXT missing", {}},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    CommandLine cl;
    const CommandLineEnd end = ParseCommandLine("kesta-mqtt", c.args, "9.8.7", &cl);
    EXPECT_EQ(end.exitCode, c.exitCode);
    const std::string& printed = c.exitCode == 64 ? end.err : end.out;
    EXPECT_EQ(printed.rfind(c.printed, 0), 0u) << printed;
    if (c.exitCode == 0) {
      EXPECT_TRUE(end.err.empty());
    }
    if (c.exitCode != -1) continue;
    EXPECT_EQ(cl.configPath, c.expected.configPath);
    EXPECT_EQ(cl.driverPath, c.expected.driverPath);
    EXPECT_EQ(cl.check, c.expected.check);
    EXPECT_EQ(cl.logLevel, c.expected.logLevel);
  }
}

}  // namespace
}  // namespace mqttgw
