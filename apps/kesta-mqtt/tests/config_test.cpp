// The configuration file: what a good file gives, and a bad one named by
// its line and what is wrong with it.
#include <gtest/gtest.h>

#include <unistd.h>

#include "config.h"
#include "gate_types.h"

namespace {

using mqttgw::Config;
using mqttgw::ParseConfig;

constexpr char kGood[] = R"(# a plant: Förderband 3 ﻽ ¤ (text outside ASCII in comments and strings)
[broker]
url = "mqtts://broker.example:8884"
client_id = "gw-7"
username = "plänt ﻽"
password = "secret"
ca_file = "tls/ca.pem"
qos = 0

[gateway]
topic_prefix = "site/a"
heartbeat_ms = 5000
station_map = "maps/H1TCP.CFG"
max_payload = 4096
write_queue = 7
write_max_age_ms = 2500

[[vpi]]
number = 2
name = "press"
directory = "press"
poll_ms = 250

[[vpi.gate]]
address = "0A05012"
topic = "press/speed"
writable = true
deadband = 2.5

[[vpi.gate]]
address = "0A05014"
type = "float"

[[vpi]]
number = 3

[[vpi.gate]]
address = "0B-M20"
)";

TEST(Config, AGoodFileGivesEveryValue) {
  Config c;
  std::string error;
  ASSERT_TRUE(ParseConfig(kGood, "/etc/kesta/gw.toml", &c, &error)) << error;
  EXPECT_TRUE(c.broker.tls);
  EXPECT_EQ(c.broker.host, "broker.example");
  EXPECT_EQ(c.broker.port, 8884);
  EXPECT_EQ(c.broker.clientId, "gw-7");
  EXPECT_EQ(c.broker.username, "plänt ﻽");  // text outside ASCII kept as written
  EXPECT_EQ(c.broker.caFile, "/etc/kesta/tls/ca.pem");
  EXPECT_EQ(c.broker.qos, 0);
  EXPECT_EQ(c.topicPrefix, "site/a");
  EXPECT_EQ(c.heartbeatMs, 5000);
  EXPECT_EQ(c.stationMap, "/etc/kesta/maps/H1TCP.CFG");
  EXPECT_EQ(c.maxPayloadBytes, 4096);
  EXPECT_EQ(c.writeQueueLimit, 7);
  EXPECT_EQ(c.writeMaxAgeMs, 2500);
  ASSERT_EQ(c.vpis.size(), 2u);
  EXPECT_EQ(c.vpis[0].number, 2u);
  EXPECT_EQ(c.vpis[0].directory, "/etc/kesta/press");
  EXPECT_EQ(c.vpis[0].pollMs, 250);
  ASSERT_EQ(c.vpis[0].gates.size(), 2u);
  EXPECT_TRUE(c.vpis[0].gates[0].writable);
  EXPECT_DOUBLE_EQ(c.vpis[0].gates[0].deadband, 2.5);
  EXPECT_EQ(c.vpis[0].gates[0].line, 24);
  // Without a topic: the VPI's name and the address.
  EXPECT_EQ(c.vpis[0].gates[1].topic, "press/0A05014");
  EXPECT_EQ(c.vpis[0].gates[1].gateType, 3);
  EXPECT_FALSE(c.vpis[0].gates[1].writable);
  EXPECT_EQ(c.vpis[1].name, "vpi3");
  EXPECT_EQ(c.vpis[1].directory, "/etc/kesta");
  EXPECT_EQ(c.vpis[1].gates[0].topic, "vpi3/0B-M20");
}

TEST(Config, BrokerUrls) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    int port;
  };
  const Case cases[] = {
      {"mqtt://127.0.0.1", true, "127.0.0.1", 1883},
      {"tcp://broker:1884", true, "broker", 1884},
      {"mqtt://[::1]:1999", true, "::1", 1999},
      {"tcp://[::1]", true, "::1", 1883},
      {"mqtt://[::1]:", false, "", 0},
      {"mqtt://broker:0", false, "", 0},
      {"mqtt://broker:70000", false, "", 0},
      {"mqtt://broker:", false, "", 0},
      {"http://broker", false, "", 0},
      {"broker:1883", false, "", 0},
      {"mqtt://user:pw@broker", false, "", 0},
      {"mqtt://", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string text = std::string("[broker]\nurl = \"") + c.url + "\"\n[[vpi]]\nnumber = 1\n[[vpi.gate]]\naddress = \"0A05012\"\n";
    Config config;
    std::string error;
    EXPECT_EQ(ParseConfig(text, "gw.toml", &config, &error), c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(config.broker.host, c.host);
      EXPECT_EQ(config.broker.port, c.port);
    } else {
      EXPECT_EQ(error.rfind("gw.toml:2: ", 0), 0u) << error;
    }
  }
}

TEST(Config, FaultsAreNamedByLine) {
  const std::string head = "[broker]\nurl = \"mqtt://127.0.0.1\"\n";
  const std::string vpi = "[[vpi]]\nnumber = 1\n";
  const std::string gate = "[[vpi.gate]]\naddress = \"0A05012\"\n";
  struct Case {
    std::string text;
    std::string expected;  // the start of the message
  };
  const Case cases[] = {
      {"[broker\n", "gw.toml:1: "},
      {vpi + gate, "gw.toml:1: missing the table [broker]"},
      {head, "gw.toml:1: no VPI"},
      {head + "colour = 3\n" + vpi + gate, "gw.toml:3: unknown key 'colour' in [broker]"},
      {head + "qos = 3\n" + vpi + gate, "gw.toml:3: 'qos' must lie in 0 to 2, not 3"},
      {head + "password = \"x\"\n" + vpi + gate, "gw.toml:3: a 'password' needs a 'username'"},
      {"[broker]\nurl = \"mqtts://h\"\n" + vpi + gate, "gw.toml:1: an mqtts:// broker needs 'ca_file'"},
      {head + "ca_file = \"ca.pem\"\n" + vpi + gate, "gw.toml:1: TLS files need an mqtts:// broker url"},
      {head + "[gateway]\nheartbeat_ms = \"often\"\n" + vpi + gate, "gw.toml:4: 'heartbeat_ms' must be a whole number"},
      {head + "[gateway]\ntopic_prefix = \"a/#\"\n" + vpi + gate, "gw.toml:4: topic_prefix: '+' and '#' are wildcards"},
      {head + "[[vpi]]\nname = \"x\"\n" + gate, "gw.toml:3: missing 'number' in [[vpi]]"},
      {head + "[[vpi]]\nnumber = 100\n" + gate, "gw.toml:4: 'number' must lie in 1 to 99, not 100"},
      {head + vpi + "poll_ms = 5\n" + gate, "gw.toml:5: 'poll_ms' must lie in 10 to 3600000, not 5"},
      {head + vpi, "gw.toml:3: VPI 'vpi1' has no gates"},
      {head + vpi + gate + vpi + gate, "gw.toml:7: VPI 1 is given twice"},
      {head + vpi + "[[vpi.gate]]\ntopic = \"t\"\n", "gw.toml:5: missing 'address' in a gate"},
      {head + vpi + gate + "type = \"real\"\n", "gw.toml:7: unknown gate type 'real'"},
      {head + "[gateway]\nbits = \"yes\"\n" + vpi + gate, "gw.toml:4: 'bits' must be \"number\" (1/0) or \"bool\""},
      {head + vpi + gate + "deadband = -1\n", "gw.toml:7: 'deadband' must be 0 or more"},
      {head + vpi + gate + "writable = 1\n", "gw.toml:7: 'writable' must be true or false"},
      {head + vpi + gate + "topic = \"a/+/b\"\n", "gw.toml:7: topic: '+' and '#' are wildcards"},
      {head + vpi + gate + "topic = \"a/set\"\n", "gw.toml:5: topic 'a/set' ends in 'set'"},
      {head + vpi + gate + "topic = \"t\"\n" + gate + "topic = \"t\"\n", "gw.toml:8: topic 't' is used by another gate"},
      {head + vpi + gate + "unit = \"rpm\"\n", "gw.toml:7: unknown key 'unit' in a gate"},
      // A gate topic may not overwrite the gateway's own topics.
      {head + vpi + gate + "topic = \"status\"\n", "gw.toml:5: topic 'status' is the gateway's own status topic"},
      {head + vpi + gate + "topic = \"vpi1/station/0A\"\n",
       "gw.toml:5: topic 'vpi1/station/0A' is the gateway's own topic of a station of VPI 'vpi1'"},
      {head + "[gateway]\ntopic_prefix = \"$SYS/plant\"\n" + vpi + gate,
       "gw.toml:4: topic_prefix: must not start with '$'"},
      {head + "[gateway]\nmax_payload = 8\n" + vpi + gate, "gw.toml:4: 'max_payload' must lie in 16 to"},
      {head + "[gateway]\nwrite_queue = 0\n" + vpi + gate, "gw.toml:4: 'write_queue' must lie in 1 to"},
      {head + "[gateway]\nwrite_max_age_ms = 10\n" + vpi + gate, "gw.toml:4: 'write_max_age_ms' must lie in 100 to"},
      {head + vpi + gate + "b\xEF\xBB\xBDrok = 1\n", "gw.toml:7: a character outside ASCII stands outside a string"},
      {head + vpi + gate + "topic = \"x\" \xC2\xA4\n", "gw.toml:7: a character outside ASCII stands outside a string"},
      {head + vpi + gate + "topic = 'F\xC3\xB6rderband'\n", "gw.toml:7: this character cannot stand in a literal string"},
      {head + vpi + gate + "topic = \"a\\\xC3\xB6\"\n", "gw.toml:7: a character outside ASCII follows a backslash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Config config;
    std::string error;
    EXPECT_FALSE(ParseConfig(c.text, "gw.toml", &config, &error));
    EXPECT_EQ(error.rfind(c.expected, 0), 0u) << error;
  }
}

// Without a client_id each host has its own; the topics stay where they were.
TEST(Config, TheDefaultClientIdNamesTheHost) {
  Config c;
  std::string error;
  ASSERT_TRUE(ParseConfig("[broker]\nurl = \"mqtt://h\"\n[[vpi]]\nnumber = 1\n[[vpi.gate]]\naddress = \"0A05012\"\n",
                          "gw.toml", &c, &error)) << error;
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(c.broker.clientId, "kesta-mqtt-" + std::string(host));
  EXPECT_EQ(c.topicPrefix, "kesta/kesta-mqtt");
  EXPECT_FALSE(c.bitsAsBool);
}

// type = "bool" is a bit published as true/false; bits = "bool" makes that
// every bit's default, which a gate's own type still overrides.
TEST(Config, BitsAsBooleans) {
  const std::string text = "[broker]\nurl = \"mqtt://h\"\n[gateway]\nbits = \"bool\"\n[[vpi]]\nnumber = 1\n"
                           "[[vpi.gate]]\naddress = \"0A010014\"\ntype = \"bool\"\n"
                           "[[vpi.gate]]\naddress = \"0A010015\"\n";
  Config c;
  std::string error;
  ASSERT_TRUE(ParseConfig(text, "gw.toml", &c, &error)) << error;
  EXPECT_TRUE(c.bitsAsBool);
  const auto& gates = c.vpis[0].gates;
  EXPECT_EQ(gates[0].bitsAsBool, true);
  EXPECT_EQ(gates[0].gateType, kestatool::GateTypeFromName("digital"));
  EXPECT_FALSE(gates[1].bitsAsBool.has_value());
  EXPECT_FALSE(gates[1].gateType.has_value());
}

TEST(Config, AMissingFileSaysSo) {
  Config config;
  std::string error;
  EXPECT_FALSE(mqttgw::LoadConfig("/nonexistent/gw.toml", &config, &error));
  EXPECT_EQ(error, "/nonexistent/gw.toml: no such file");
}

}  // namespace
