// The gateway program against a real broker and simulators: values on
// change and at the heartbeat, the deadband, writes and their answers, a
// broker restart, a controller outage, the Last Will, a clean stop, and
// several VPIs at once. Every wait is bounded; nothing asserts timings.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "loopback.h"
#include "mqtt_test_support.h"

namespace {

using mqtt_test::Field;
using mqtt_test::Message;

constexpr int kWaitMs = 10000;
constexpr char kPrefix[] = "test/gw";

struct GateSpec {
  std::string address;
  std::string topic;
  bool writable = false;
  double deadband = 0;
};

struct VpiSpec {
  int number = 1;
  std::string name;
  std::string directory;
  std::vector<GateSpec> gates;
  int pollMs = 100;
  int timeoutMs = 2000;
};

std::string ConfigText(uint16_t brokerPort, const std::string& stationMap, const std::vector<VpiSpec>& vpis,
                       int heartbeatMs) {
  std::string t = "[broker]\nurl = \"mqtt://127.0.0.1:" + std::to_string(brokerPort) +
                  "\"\nclient_id = \"gw-test\"\nreconnect_min = 1\nreconnect_max = 2\n\n[gateway]\n"
                  "topic_prefix = \"" + std::string(kPrefix) + "\"\nheartbeat_ms = " +
                  std::to_string(heartbeatMs) + "\nstation_map = \"" + stationMap + "\"\n";
  for (const VpiSpec& v : vpis) {
    t += "\n[[vpi]]\nnumber = " + std::to_string(v.number) + "\nname = \"" + v.name + "\"\ndirectory = \"" +
         v.directory + "\"\npoll_ms = " + std::to_string(v.pollMs) + "\nretry_ms = 300\ntimeout_ms = " +
         std::to_string(v.timeoutMs) + "\n";
    for (const GateSpec& g : v.gates) {
      t += "\n[[vpi.gate]]\naddress = \"" + g.address + "\"\ntopic = \"" + g.topic + "\"\n";
      if (g.writable) t += "writable = true\n";
      if (g.deadband > 0) t += "deadband = " + std::to_string(g.deadband) + "\n";
    }
  }
  return t;
}

std::string Topic(const std::string& gate) { return std::string(kPrefix) + "/" + gate; }

auto Value(const std::string& v) {
  return [v](const Message& m) { return Field(m.payload, "quality") == "good" && Field(m.payload, "value") == v; };
}
auto Quality(const std::string& q) {
  return [q](const Message& m) { return Field(m.payload, "quality") == q; };
}
auto Any() {
  return [](const Message&) { return true; };
}

// One controller, station 0A, on VPI 1; DB 200 is missing in it.
class GatewayE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    ASSERT_TRUE(broker.Start(dir.path()));
    ASSERT_TRUE(plc.Start(dir.path() + "/plc.img", 0, {"--db", "200=0"}));
    mqtt_test::WriteOneStation(dir, plc.port());
  }

  void TearDown() override {
    if (gateway.running()) {
      const int code = gateway.Stop();
      EXPECT_EQ(code, 0) << gateway.Err();
    }
  }

  void Start(const std::vector<GateSpec>& gates, int heartbeatMs = 60000) {
    VpiSpec vpi{1, "plant", dir.path(), gates};
    dir.Write("gw.toml", ConfigText(broker.port(), dir.path() + "/H1TCP.CFG", {vpi}, heartbeatMs));
    ASSERT_TRUE(sub.Start(broker.port(), std::string(kPrefix) + "/#"));
    ASSERT_TRUE(gateway.Start(dir.path() + "/gw.toml"));
    ASSERT_GE(sub.WaitFor(Topic("status"), [](const Message& m) { return m.payload == "online"; }, kWaitMs), 0)
        << gateway.Err();
  }

  mqtt_test::TempDir dir;
  mqtt_test::Broker broker;
  mqtt_test::Plc plc;
  mqtt_test::Subscriber sub;
  mqtt_test::GatewayProcess gateway;
};

TEST_F(GatewayE2e, PublishesOnChangeAndAtTheHeartbeatRetained) {
  Start({{"0A05012", "plant/speed"}, {"0A05013", "plant/idle"}}, 700);
  ASSERT_GE(sub.WaitFor(Topic("plant/speed"), Value("0"), kWaitMs), 0);
  plc.SetWord(5, 0x12, 1234);
  const int changed = sub.WaitFor(Topic("plant/speed"), Value("1234"), kWaitMs);
  ASSERT_GE(changed, 0);
  const Message first = sub.Messages()[changed];
  EXPECT_EQ(Field(first.payload, "type"), "word");
  EXPECT_FALSE(Field(first.payload, "ts").empty());
  // Unchanged, the value comes again at the heartbeat with a later time stamp.
  const int again = sub.WaitFor(Topic("plant/speed"), Value("1234"), kWaitMs, changed + 1);
  ASSERT_GE(again, 0);
  EXPECT_GT(Field(sub.Messages()[again].payload, "ts"), Field(first.payload, "ts"));
  // A client that comes later gets the values kept by the broker.
  mqtt_test::Subscriber late;
  ASSERT_TRUE(late.Start(broker.port(), std::string(kPrefix) + "/plant/#"));
  const int kept = late.WaitFor(Topic("plant/speed"), Value("1234"), kWaitMs);
  ASSERT_GE(kept, 0);
  EXPECT_TRUE(late.Messages()[kept].retained);
  ASSERT_GE(late.WaitFor(Topic("plant/station/0A"), [](const Message& m) {
    return Field(m.payload, "state") == "online";
  }, kWaitMs), 0);
}

TEST_F(GatewayE2e, DeadbandHoldsChangesUpToItsWidth) {
  Start({{"0A05020", "plant/level", false, 10}, {"0A05022", "plant/marker"}});
  ASSERT_GE(sub.WaitFor(Topic("plant/level"), Value("0"), kWaitMs), 0);
  plc.SetWord(5, 0x20, 100);
  ASSERT_GE(sub.WaitFor(Topic("plant/level"), Value("100"), kWaitMs), 0);
  // 105 and then 110 lie within 10 of the 100 published: nothing. Two marker
  // changes later the level has surely been read with each value.
  int marker = 0;
  for (const uint16_t level : {uint16_t{105}, uint16_t{110}, uint16_t{90}}) {
    plc.SetWord(5, 0x20, level);
    for (int i = 0; i < 2; ++i) {
      plc.SetWord(5, 0x22, static_cast<uint16_t>(++marker));
      ASSERT_GE(sub.WaitFor(Topic("plant/marker"), Value(std::to_string(marker)), kWaitMs), 0);
    }
  }
  for (const Message& m : sub.Messages()) {
    if (m.topic != Topic("plant/level")) continue;
    EXPECT_TRUE(Field(m.payload, "value") == "0" || Field(m.payload, "value") == "100") << m.payload;
  }
  // 111 lies beyond it.
  plc.SetWord(5, 0x20, 111);
  ASSERT_GE(sub.WaitFor(Topic("plant/level"), Value("111"), kWaitMs), 0);
}

TEST_F(GatewayE2e, WritesAreCheckedCarriedOutAndAnswered) {
  Start({{"0A05012", "plant/speed", true},
         {"0A05020", "plant/level"},
         {"0A05030$06", "plant/label", true},
         {"0AC8000", "plant/missing", true}});
  ASSERT_GE(sub.WaitFor(Topic("plant/speed"), Value("0"), kWaitMs), 0);
  struct Case {
    std::string gate;
    std::string payload;
    bool ok;
    std::string result;
    std::string reason;  // a part of it
    std::string id;
    std::string value;   // as JSON
    std::string detail;  // a part of it
  };
  const Case cases[] = {
      {"plant/speed", "4660", true, "0", "", "", "4660", ""},
      {"plant/speed", R"({"value": 77, "id": "abc"})", true, "0", "", "abc", "77", ""},
      {"plant/speed", "70000", false, "1", "bad value", "", "70000", ""},
      {"plant/speed", R"({"val": 1, "id": 5})", false, "1", "no \"value\"", "5", "null", ""},
      {"plant/level", "5", false, "1", "not writable", "", "5", ""},
      {"plant/label", R"({"value": "pump 3"})", true, "0", "", "", "\"pump 3\"", ""},
      {"plant/label", R"("pump 4")", true, "0", "", "", "\"pump 4\"", ""},
      {"plant/missing", "1", false, "1", "controller refused: the controller has no such area", "", "1", "S5err2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gate + " <- " + c.payload);
    const size_t from = sub.Count();
    ASSERT_TRUE(sub.Publish(Topic(c.gate) + "/set", c.payload));
    const int at = sub.WaitFor(Topic(c.gate) + "/result", Any(), kWaitMs, from);
    ASSERT_GE(at, 0);
    const std::string answer = sub.Messages()[at].payload;
    EXPECT_EQ(Field(answer, "ok"), c.ok ? "true" : "false") << answer;
    EXPECT_EQ(Field(answer, "result"), c.result) << answer;
    EXPECT_NE(Field(answer, "reason").find(c.reason), std::string::npos) << answer;
    if (!c.ok) {
      EXPECT_FALSE(Field(answer, "reason").empty()) << answer;
    }
    if (!c.id.empty()) {
      EXPECT_EQ(Field(answer, "id"), c.id) << answer;
    }
    EXPECT_EQ(nlohmann::json::parse(answer)["value"].dump(), c.value) << answer;
    EXPECT_NE(Field(answer, "detail").find(c.detail), std::string::npos) << answer;
  }
  // What the controller holds: the accepted writes and nothing of the refused.
  EXPECT_EQ(plc.Word(5, 0x12), 77);
  EXPECT_EQ(plc.Word(5, 0x20), 0);
  EXPECT_EQ(plc.Word(5, 0x30), ('p' << 8) | 'u');
  EXPECT_EQ(plc.Word(5, 0x32), (' ' << 8) | '4');
  EXPECT_EQ(plc.Word(5, 0x31), ('m' << 8) | 'p');
  ASSERT_GE(sub.WaitFor(Topic("plant/label"), Value("pump 4"), kWaitMs), 0);
  // The gate the controller lacks is bad on its own; its station stays online.
  ASSERT_GE(sub.WaitFor(Topic("plant/missing"), Quality("bad"), kWaitMs), 0);
  for (const Message& m : sub.Messages()) {
    if (m.topic == Topic("plant/station/0A")) {
      EXPECT_EQ(Field(m.payload, "state"), "online") << m.payload;
    }
  }
}

TEST_F(GatewayE2e, ARetainedWriteIsNotCarriedOutAgain) {
  // Kept by the broker from before the gateway started: it would come back
  // at every connect.
  mqtt_test::Subscriber earlier;
  ASSERT_TRUE(earlier.Start(broker.port(), Topic("plant/speed") + "/set"));
  ASSERT_TRUE(earlier.Publish(Topic("plant/speed") + "/set", "555", true));
  ASSERT_GE(earlier.WaitFor(Topic("plant/speed") + "/set", Any(), kWaitMs), 0);  // the broker has it
  earlier.Stop();
  Start({{"0A05012", "plant/speed", true}});
  const int at = sub.WaitFor(Topic("plant/speed") + "/result", Any(), kWaitMs);
  ASSERT_GE(at, 0);
  const std::string answer = sub.Messages()[at].payload;
  EXPECT_EQ(Field(answer, "ok"), "false") << answer;
  EXPECT_NE(Field(answer, "reason").find("retained"), std::string::npos) << answer;
  EXPECT_NE(gateway.Err().find("refused a retained write on " + Topic("plant/speed") + "/set"), std::string::npos)
      << gateway.Err();
  ASSERT_GE(sub.WaitFor(Topic("plant/speed"), Value("0"), kWaitMs), 0);
  EXPECT_EQ(plc.Word(5, 0x12), 0);
}

TEST_F(GatewayE2e, ReconnectsAfterABrokerRestartAndPublishesAgain) {
  Start({{"0A05012", "plant/speed"}});
  ASSERT_GE(sub.WaitFor(Topic("plant/speed"), Value("0"), kWaitMs), 0);
  sub.Stop();
  const uint16_t port = broker.port();
  broker.Stop(true);
  plc.SetWord(5, 0x12, 42);  // changes while the broker is away
  mqtt_test::Broker again;
  ASSERT_TRUE(again.Start(dir.path(), port));
  // The new broker knows nothing: all it has, the gateway published again.
  mqtt_test::Subscriber fresh;
  ASSERT_TRUE(fresh.Start(port, std::string(kPrefix) + "/#"));
  ASSERT_GE(fresh.WaitFor(Topic("status"), [](const Message& m) { return m.payload == "online"; }, kWaitMs), 0)
      << gateway.Err();
  ASSERT_GE(fresh.WaitFor(Topic("plant/speed"), Value("42"), kWaitMs), 0);
  ASSERT_GE(fresh.WaitFor(Topic("plant/station/0A"), Any(), kWaitMs), 0);
  EXPECT_TRUE(gateway.running());
}

TEST_F(GatewayE2e, ControllerOutageMarksValuesBadUntilItIsBack) {
  Start({{"0A05012", "plant/speed"}, {"0A05014", "plant/flow", true}});
  ASSERT_GE(sub.WaitFor(Topic("plant/flow"), Value("0"), kWaitMs), 0);
  plc.Stop(true);
  const int bad = sub.WaitFor(Topic("plant/speed"), Quality("bad"), kWaitMs);
  ASSERT_GE(bad, 0);
  const std::string badPayload = sub.Messages()[bad].payload;
  // Plain words first; the driver's own lines (its function names) in the detail.
  EXPECT_FALSE(Field(badPayload, "reason").empty()) << badPayload;
  EXPECT_EQ(Field(badPayload, "reason").find("()"), std::string::npos) << badPayload;
  EXPECT_NE(Field(badPayload, "detail").find("()"), std::string::npos) << badPayload;
  EXPECT_EQ(Field(badPayload, "value"), "0");  // the last one read
  ASSERT_GE(sub.WaitFor(Topic("plant/flow"), Quality("bad"), kWaitMs), 0);
  const int offline = sub.WaitFor(Topic("plant/station/0A"), [](const Message& m) {
    return Field(m.payload, "state") == "offline" && !Field(m.payload, "reason").empty() &&
           !Field(m.payload, "detail").empty();
  }, kWaitMs);
  ASSERT_GE(offline, 0);
  // A write while the controller is away fails, and says so.
  const size_t from = sub.Count();
  ASSERT_TRUE(sub.Publish(Topic("plant/flow") + "/set", "7"));
  const int answer = sub.WaitFor(Topic("plant/flow") + "/result", Any(), kWaitMs, from);
  ASSERT_GE(answer, 0);
  EXPECT_EQ(Field(sub.Messages()[answer].payload, "ok"), "false") << sub.Messages()[answer].payload;
  EXPECT_EQ(Field(sub.Messages()[answer].payload, "result"), "2") << sub.Messages()[answer].payload;
  plc.SetWord(5, 0x12, 99);
  ASSERT_TRUE(plc.Start(dir.path() + "/plc.img", plc.port(), {"--db", "200=0"}));
  ASSERT_GE(sub.WaitFor(Topic("plant/speed"), Value("99"), kWaitMs, bad), 0);
  ASSERT_GE(sub.WaitFor(Topic("plant/station/0A"), [](const Message& m) {
    return Field(m.payload, "state") == "online";
  }, kWaitMs, offline), 0);
}

TEST_F(GatewayE2e, StopsCleanlyOnSigtermOrCtrlCAndLeavesItselfOffline) {
  Start({{"0A05012", "plant/speed"}});
  ASSERT_GE(sub.WaitFor(Topic("plant/speed"), Value("0"), kWaitMs), 0);
  EXPECT_EQ(gateway.Stop(), 0);
  EXPECT_NE(gateway.Err().find("VPI plant ended (EndVpi 0)"), std::string::npos) << gateway.Err();
  const int offline =
      sub.WaitFor(Topic("status"), [](const Message& m) { return m.payload == "offline"; }, kWaitMs);
  ASSERT_GE(offline, 0);
  // Once more, stopped by Ctrl-C (SIGINT).
  mqtt_test::GatewayProcess again;
  ASSERT_TRUE(again.Start(dir.path() + "/gw.toml"));
  ASSERT_GE(sub.WaitFor(Topic("status"), [](const Message& m) { return m.payload == "online"; }, kWaitMs,
                        offline + 1), 0);
  EXPECT_EQ(again.Stop(15000, SIGINT), 0);
  EXPECT_NE(again.Err().find("stopping (SIGINT)"), std::string::npos) << again.Err();
  EXPECT_NE(again.Err().find("VPI plant ended (EndVpi 0)"), std::string::npos) << again.Err();
}

TEST_F(GatewayE2e, TheLastWillMarksAKilledGatewayOffline) {
  Start({{"0A05012", "plant/speed"}});
  gateway.Kill();
  ASSERT_GE(sub.WaitFor(Topic("status"), [](const Message& m) { return m.payload == "offline"; }, kWaitMs), 0);
}

TEST_F(GatewayE2e, StartupFaultsAreNamedAndNothingRuns) {
  std::filesystem::create_directories(dir.path() + "/empty");
  struct Case {
    std::string name;
    std::string directory;
    std::vector<GateSpec> gates;
    int exitCode;
    std::string expected;  // in stderr
  };
  const std::string config = dir.path() + "/gw.toml";
  const Case cases[] = {
      // The second gate's table starts on line 24.
      {"a gate the driver refuses", dir.path(), {{"0A05012", "plant/speed"}, {"0A05012Q", "plant/odd"}}, 64,
       config + ":24: gate '0A05012Q': the driver refuses it"},
      {"a station the init file lacks", dir.path(), {{"0A05012", "plant/speed"}, {"0B05012", "plant/other"}}, 64,
       config + ":24: gate '0B05012': station 0B is not in the init file of VPI 'plant' in " + dir.path()},
      // The VPI's table starts on line 12.
      {"no such directory", dir.path() + "/nowhere", {{"0A05012", "plant/speed"}}, 64,
       config + ":12: VPI 'plant': the directory " + dir.path() + "/nowhere does not exist"},
      {"no init file", dir.path() + "/empty", {{"0A05012", "plant/speed"}}, 2,
       "VPI plant: ColdStart in " + dir.path() + "/empty answered 0: ColdStart() ERROR, no initfile found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VpiSpec vpi{1, "plant", c.directory, c.gates};
    dir.Write("gw.toml", ConfigText(broker.port(), dir.path() + "/H1TCP.CFG", {vpi}, 60000));
    for (const bool check : {true, false}) {
      std::vector<std::string> args = {KESTA_MQTT_PATH, config, "--driver", DRIVER_PATH};
      if (check) args.push_back("--check");
      const posix_test::RunResult r = posix_test::RunProgram(args);
      EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
      EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
    }
  }
  // Not one of them reached the broker.
  ASSERT_TRUE(sub.Start(broker.port(), "#"));
  EXPECT_LT(sub.WaitFor(Topic("status"), Any(), 300), 0);
}

// Four VPIs, each on its own thread with its own init directory and two
// stations, read and written at once. Run under ThreadSanitizer as well.
TEST(GatewayMultiVpi, VpisPollAndWriteAtOnce) {
  mqtt_test::TempDir dir;
  mqtt_test::Broker broker;
  ASSERT_TRUE(broker.Start(dir.path()));
  mqtt_test::Plc plcs[2];
  ASSERT_TRUE(plcs[0].Start(dir.path() + "/a.img"));
  ASSERT_TRUE(plcs[1].Start(dir.path() + "/b.img"));
  std::string map;
  std::vector<VpiSpec> vpis;
  for (int v = 1; v <= 4; ++v) {
    VpiSpec spec{v, "line" + std::to_string(v), dir.path() + "/vpi" + std::to_string(v), {}, 50};
    std::filesystem::create_directories(spec.directory);
    std::string init = "CARD = 0\nRTSAP = TAMREAD\nWTSAP = TAMWRITE\n";
    for (int s = 0; s < 2; ++s) {
      const int station = v * 0x10 + s;
      init += mqtt_test::InitLine(station);
      map += mqtt_test::MapLine(station, plcs[s].port());
      char address[16];
      for (int w = 0; w < 3; ++w) {
        std::snprintf(address, sizeof address, "%02X%02X%03X", station, v, w * 2);
        spec.gates.push_back({address, spec.name + "/" + address, true});
      }
    }
    std::ofstream(spec.directory + "/KESTA0" + std::to_string(v) + ".INT") << init;
    vpis.push_back(spec);
  }
  dir.Write("H1TCP.CFG", map);
  // The metrics are scraped while the workers count (under ThreadSanitizer too).
  dir.Write("gw.toml", ConfigText(broker.port(), dir.path() + "/H1TCP.CFG", vpis, 60000) +
                           "\n[metrics]\nlisten = \"127.0.0.1:0\"\n");
  mqtt_test::Subscriber sub;
  ASSERT_TRUE(sub.Start(broker.port(), std::string(kPrefix) + "/#"));
  mqtt_test::GatewayProcess gateway;
  ASSERT_TRUE(gateway.Start(dir.path() + "/gw.toml"));
  const uint16_t metricsPort = mqtt_test::MetricsPort(gateway, kWaitMs);
  ASSERT_NE(metricsPort, 0) << gateway.Err();
  for (const VpiSpec& v : vpis) {
    for (const GateSpec& g : v.gates) ASSERT_GE(sub.WaitFor(Topic(g.topic), Value("0"), kWaitMs), 0) << g.topic;
  }
  // Rounds of a write to every gate at once, while every VPI polls; each
  // value then comes back from its own gate.
  for (int round = 1; round <= 10; ++round) {
    for (const VpiSpec& v : vpis) {
      for (size_t i = 0; i < v.gates.size(); ++i) {
        ASSERT_TRUE(sub.Publish(Topic(v.gates[i].topic) + "/set", std::to_string(round * 100 + v.number * 10 + i)));
      }
    }
    const mqtt_test::HttpReply scraped = mqtt_test::HttpGet(metricsPort, "/metrics");
    EXPECT_EQ(scraped.status, 200);
    EXPECT_NE(scraped.body.find("vpi=\"line4\",station=\"41\""), std::string::npos);
    for (const VpiSpec& v : vpis) {
      for (size_t i = 0; i < v.gates.size(); ++i) {
        const std::string expect = std::to_string(round * 100 + v.number * 10 + i);
        ASSERT_GE(sub.WaitFor(Topic(v.gates[i].topic), Value(expect), kWaitMs), 0) << v.gates[i].topic;
      }
    }
  }
  for (const Message& m : sub.Messages()) {
    if (m.topic.ends_with("/result")) {
      EXPECT_EQ(Field(m.payload, "ok"), "true") << m.payload;
    }
  }
  // The driver and the card library in the process are those of this build
  // (under ThreadSanitizer: the instrumented ones).
  const std::string lib = std::filesystem::path(DRIVER_PATH).parent_path().string();
  EXPECT_EQ(mqtt_test::MappedFiles(gateway.pid(), "libkesta.so"),
            std::vector<std::string>{lib + "/libkesta.so"});
  EXPECT_EQ(mqtt_test::MappedFiles(gateway.pid(), "H1DLLNT.DLL"),
            std::vector<std::string>{lib + "/H1DLLNT.DLL"});
  // Station 0x10 + s of VPI v keeps its words in DB v of controller s.
  EXPECT_EQ(plcs[1].Word(3, 2), 1000 + 30 + 4);
  EXPECT_EQ(gateway.Stop(), 0) << gateway.Err();
  const std::string err = gateway.Err();
  for (const VpiSpec& v : vpis) EXPECT_NE(err.find("VPI " + v.name + " ended (EndVpi 0)"), std::string::npos) << err;
  EXPECT_EQ(err.find("ThreadSanitizer"), std::string::npos) << err;
}

// "VPI NAME: N cycles, M missed" from the figures the gateway prints at its
// end; false when the line is missing.
bool CycleFigures(const std::string& err, const std::string& vpi, unsigned long long* cycles,
                  unsigned long long* missed) {
  const std::string tag = "kesta-mqtt: VPI " + vpi + ": ";
  const size_t at = err.find(tag);
  return at != std::string::npos &&
         std::sscanf(err.c_str() + at + tag.size(), "%llu cycles, %llu missed", cycles, missed) == 2;
}

size_t CountFetches(const std::string& simOutput) {
  size_t n = 0;
  for (size_t at = simOutput.find(": fetch "); at != std::string::npos; at = simOutput.find(": fetch ", at + 1)) ++n;
  return n;
}

// A controller that answers 20 ms late, 112 gates of one data block polled
// every 500 ms: the gates share their fetches and the cycles keep pace.
TEST(GatewayPace, OneDataBlockOfASlowControllerTakesFewFetchesAndKeepsPace) {
  mqtt_test::TempDir dir;
  mqtt_test::Broker broker;
  ASSERT_TRUE(broker.Start(dir.path()));
  mqtt_test::Plc plc;
  ASSERT_TRUE(plc.Start(dir.path() + "/plc.img", 0, {"--delay", "20", "--verbose"}));
  dir.Write("KESTA01.INT", mqtt_test::InitLine(0x0A));
  dir.Write("H1TCP.CFG", mqtt_test::MapLine(0x0A, plc.port()));
  VpiSpec vpi{1, "slow", dir.path(), {}, 500};
  char address[16];
  for (int w = 0; w < 100; ++w) {
    std::snprintf(address, sizeof address, "0A01%03X", w);
    vpi.gates.push_back({address, std::string("slow/") + address});
  }
  for (int b = 0; b < 8; ++b) {
    std::snprintf(address, sizeof address, "0A01064%X", b);
    vpi.gates.push_back({address, std::string("slow/") + address});
  }
  for (int f = 0; f < 4; ++f) {
    std::snprintf(address, sizeof address, "0A01%03XY", 0x66 + 2 * f);
    vpi.gates.push_back({address, std::string("slow/") + address});
  }
  plc.SetWord(1, 0x63, 4321);
  dir.Write("gw.toml", ConfigText(broker.port(), dir.path() + "/H1TCP.CFG", {vpi}, 60000));
  mqtt_test::Subscriber sub;
  ASSERT_TRUE(sub.Start(broker.port(), std::string(kPrefix) + "/#"));
  mqtt_test::GatewayProcess gateway;
  ASSERT_TRUE(gateway.Start(dir.path() + "/gw.toml"));
  ASSERT_GE(sub.WaitFor(Topic("slow/0A01063"), Value("4321"), kWaitMs), 0) << gateway.Err();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  ASSERT_EQ(gateway.Stop(), 0) << gateway.Err();
  unsigned long long cycles = 0;
  unsigned long long missed = 0;
  ASSERT_TRUE(CycleFigures(gateway.Err(), "slow", &cycles, &missed)) << gateway.Err();
  EXPECT_GE(cycles, 10u);
  EXPECT_LE(CountFetches(plc.Output()), 2 * cycles) << plc.Output();
  EXPECT_LE(missed, 1u) << gateway.Err();
}

// Two stations on one VPI, one behind a module that accepts the connection
// and never confirms it: the healthy station's changes still arrive.
TEST(GatewayPace, AHealthyStationBesideAMuteOneKeepsPublishing) {
  mqtt_test::TempDir dir;
  mqtt_test::Broker broker;
  ASSERT_TRUE(broker.Start(dir.path()));
  mqtt_test::Plc plc;
  ASSERT_TRUE(plc.Start(dir.path() + "/plc.img"));
  uint16_t mutePort = 0;
  const int mute = posix_test::ListenOnLoopback(&mutePort, 16);
  ASSERT_GE(mute, 0);
  dir.Write("KESTA01.INT", mqtt_test::InitLine(0x0A) + mqtt_test::InitLine(0x0B));
  dir.Write("H1TCP.CFG", mqtt_test::MapLine(0x0A, plc.port()) + mqtt_test::MapLine(0x0B, mutePort));
  VpiSpec vpi{1, "pair", dir.path(), {{"0B01000", "pair/mute"}, {"0A01000", "pair/healthy"}}, 100, 3000};
  dir.Write("gw.toml", ConfigText(broker.port(), dir.path() + "/H1TCP.CFG", {vpi}, 60000));
  mqtt_test::Subscriber sub;
  ASSERT_TRUE(sub.Start(broker.port(), std::string(kPrefix) + "/#"));
  mqtt_test::GatewayProcess gateway;
  ASSERT_TRUE(gateway.Start(dir.path() + "/gw.toml"));
  ASSERT_GE(sub.WaitFor(Topic("pair/healthy"), Value("0"), kWaitMs), 0) << gateway.Err();
  for (int i = 1; i <= 20; ++i) {
    plc.SetWord(1, 0, static_cast<uint16_t>(1000 + i));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  sub.WaitFor(Topic("pair/healthy"), Value("1020"), kWaitMs);
  std::vector<std::string> seen;
  for (const Message& m : sub.Messages()) {
    const std::string v = Field(m.payload, "value");
    if (m.topic == Topic("pair/healthy") && Field(m.payload, "quality") == "good" && v.size() == 4 &&
        std::find(seen.begin(), seen.end(), v) == seen.end() && v > "1000" && v <= "1020") {
      seen.push_back(v);
    }
  }
  EXPECT_GE(seen.size(), 18u);
  // The mute station is offline, its gate bad.
  const auto offline = [](const Message& m) { return Field(m.payload, "state") == "offline"; };
  EXPECT_GE(sub.WaitFor(Topic("pair/station/0B"), offline, kWaitMs), 0);
  EXPECT_GE(sub.WaitFor(Topic("pair/mute"), Quality("bad"), kWaitMs), 0);
  EXPECT_EQ(gateway.Stop(), 0) << gateway.Err();
  close(mute);
}

}  // namespace

namespace {

// A CA of the test's own and a broker certificate for 127.0.0.1 signed by
// it, made with openssl in `dir`; a second CA that signed nothing there.
bool MakeCertificates(const std::string& dir) {
  auto run = [&](const std::vector<std::string>& args) {
    const posix_test::RunResult r = posix_test::RunProgram(args, 60000);
    if (r.exitCode != 0) ADD_FAILURE() << args[1] << ": " << r.err;
    return r.exitCode == 0;
  };
  std::ofstream(dir + "/san.cnf") << "subjectAltName=IP:127.0.0.1\n";
  return run({OPENSSL_PATH, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/ca.key", "-out",
              dir + "/ca.pem", "-days", "2", "-subj", "/CN=kesta test CA"}) &&
         run({OPENSSL_PATH, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/other.key", "-out",
              dir + "/other.pem", "-days", "2", "-subj", "/CN=another CA"}) &&
         run({OPENSSL_PATH, "req", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/broker.key", "-out",
              dir + "/broker.csr", "-subj", "/CN=127.0.0.1"}) &&
         run({OPENSSL_PATH, "x509", "-req", "-in", dir + "/broker.csr", "-CA", dir + "/ca.pem", "-CAkey",
              dir + "/ca.key", "-CAcreateserial", "-out", dir + "/broker.pem", "-days", "2", "-extfile",
              dir + "/san.cnf"}) &&
         run({MOSQUITTO_PASSWD_PATH, "-b", "-c", dir + "/passwords", "plant", "secret"});
}

bool WaitForErr(mqtt_test::GatewayProcess& gateway, const std::string& text, int timeoutMs) {
  for (int waited = 0; waited < timeoutMs; waited += 50) {
    if (gateway.Err().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The broker's second listener takes TLS and a user name and password; the
// test's own subscriber uses the plain one.
TEST(GatewayBrokerSecurity, TlsWithCredentialsConnectsAndWrongOnesAreNamed) {
  mqtt_test::TempDir dir;
  ASSERT_TRUE(MakeCertificates(dir.path()));
  const uint16_t tlsPort = mqtt_test::FreePort();
  mqtt_test::Broker broker;
  ASSERT_TRUE(broker.Start(dir.path(), 0,
                           "listener " + std::to_string(tlsPort) + " 127.0.0.1\ncafile " + dir.path() +
                               "/ca.pem\ncertfile " + dir.path() + "/broker.pem\nkeyfile " + dir.path() +
                               "/broker.key\nallow_anonymous false\npassword_file " + dir.path() + "/passwords\n"));
  mqtt_test::Plc plc;
  ASSERT_TRUE(plc.Start(dir.path() + "/plc.img"));
  mqtt_test::WriteOneStation(dir, plc.port());
  mqtt_test::Subscriber sub;
  ASSERT_TRUE(sub.Start(broker.port(), "#"));

  struct Case {
    std::string name;
    std::string ca;
    std::string password;
    std::string expected;  // on stderr
  };
  const Case cases[] = {
      {"good", "ca.pem", "secret", "kesta-mqtt: connected to the broker"},
      {"wrong-password", "ca.pem", "guess", "the broker refused the connection: Connection Refused: not authorised"},
      {"wrong-ca", "other.pem", "secret", "certificate verify failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string config = dir.path() + "/" + c.name + ".toml";
    std::ofstream(config) << "[broker]\nurl = \"mqtts://127.0.0.1:" << tlsPort << "\"\nclient_id = \"" << c.name
                          << "\"\nusername = \"plant\"\npassword = \"" << c.password << "\"\nca_file = \"" << c.ca
                          << "\"\n[gateway]\ntopic_prefix = \"sec/" << c.name
                          << "\"\n[[vpi]]\nnumber = 1\n[[vpi.gate]]\naddress = \"0A05012\"\ntopic = \"speed\"\n";
    mqtt_test::GatewayProcess gateway;
    ASSERT_TRUE(gateway.Start(config));
    EXPECT_TRUE(WaitForErr(gateway, c.expected, kWaitMs)) << gateway.Err();
    if (c.name == "good") {
      EXPECT_GE(sub.WaitFor("sec/good/speed", Value("0"), kWaitMs), 0);
    }
    EXPECT_EQ(gateway.Stop(), 0) << gateway.Err();
  }
  // Plain MQTT to the TLS port: the likely cause is named.
  {
    const std::string config = dir.path() + "/plain.toml";
    std::ofstream(config) << "[broker]\nurl = \"mqtt://127.0.0.1:" << tlsPort << "\"\nclient_id = \"plain\"\n"
                          << "[gateway]\ntopic_prefix = \"sec/plain\"\n[[vpi]]\nnumber = 1\n[[vpi.gate]]\n"
                          << "address = \"0A05012\"\ntopic = \"speed\"\n";
    mqtt_test::GatewayProcess gateway;
    ASSERT_TRUE(gateway.Start(config));
    EXPECT_TRUE(WaitForErr(gateway, "likely a TLS port reached with mqtt://", kWaitMs)) << gateway.Err();
    EXPECT_EQ(gateway.Stop(), 0) << gateway.Err();
  }
  // Only the good one ever published.
  for (const Message& m : sub.Messages()) EXPECT_EQ(m.topic.rfind("sec/good/", 0), 0u) << m.topic;
}

}  // namespace
