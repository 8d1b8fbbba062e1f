// The gateway's metrics endpoint and the example historian, against a real
// broker and a simulator: the /metrics text read by the Prometheus client
// library's own parser, /healthz through outages, and the historian's CSV.
// Every wait is bounded; nothing asserts timings.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mqtt_test_support.h"

namespace {

using mqtt_test::Field;
using mqtt_test::Message;

constexpr int kWaitMs = 10000;
constexpr char kPrefix[] = "test/gw";

std::string Topic(const std::string& gate) { return std::string(kPrefix) + "/" + gate; }

// Samples by "name label=value,..." (labels sorted), as parse_metrics.py prints them.
using Samples = std::map<std::string, double>;

bool Scrape(uint16_t port, Samples* samples, std::map<std::string, std::string>* types, std::string* why) {
  const auto run = posix_test::RunProgram(
      {PYTHON3_PATH, PARSE_METRICS_PATH, "http://127.0.0.1:" + std::to_string(port) + "/metrics"});
  *why = run.err;
  if (run.exitCode != 0) return false;
  std::istringstream lines(run.out);
  for (std::string kind, name, labels, value; lines >> kind >> name;) {
    if (kind == "family") {
      lines >> (*types)[name];
      continue;
    }
    lines >> labels >> value;
    (*samples)[name + " " + labels] = std::stod(value);
  }
  return true;
}

std::string StationLabels(const std::string& more = "") {
  return "gateway=gw-test," + more + "station=0A,vpi=plant";
}

// One controller, station 0A, on VPI "plant", and the gateway with its
// metrics on a free loopback port. DB 200 is missing in the controller.
class GatewayMetrics : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    ASSERT_TRUE(broker.Start(dir.path()));
    ASSERT_TRUE(plc.Start(dir.path() + "/plc.img", 0, {"--db", "200=0"}));
    mqtt_test::WriteOneStation(dir, plc.port());
    dir.Write("gw.toml", "[broker]\nurl = \"mqtt://127.0.0.1:" + std::to_string(broker.port()) +
                             "\"\nclient_id = \"gw-test\"\nreconnect_min = 1\nreconnect_max = 1\n\n"
                             "[gateway]\ntopic_prefix = \"" + kPrefix + "\"\nstation_map = \"" + dir.path() +
                             "/H1TCP.CFG\"\n\n[metrics]\nlisten = \"127.0.0.1:0\"\n\n"
                             "[[vpi]]\nnumber = 1\nname = \"plant\"\ndirectory = \"" + dir.path() +
                             "\"\npoll_ms = 100\nretry_ms = 300\ntimeout_ms = 2000\n\n"
                             "[[vpi.gate]]\naddress = \"0A05012\"\ntopic = \"plant/speed\"\nwritable = true\n\n"
                             "[[vpi.gate]]\naddress = \"0A05013\"\ntopic = \"plant/idle\"\n\n"
                             "[[vpi.gate]]\naddress = \"0AC8000\"\ntopic = \"plant/missing\"\n");
    ASSERT_TRUE(sub.Start(broker.port(), std::string(kPrefix) + "/#"));
    ASSERT_TRUE(gateway.Start(dir.path() + "/gw.toml"));
    port = mqtt_test::MetricsPort(gateway, kWaitMs);
    ASSERT_NE(port, 0) << gateway.Err();
    ASSERT_GE(sub.WaitFor(Topic("plant/speed"), Any(), kWaitMs), 0) << gateway.Err();
  }

  void TearDown() override {
    if (gateway.running()) {
      EXPECT_EQ(gateway.Stop(), 0) << gateway.Err();
    }
  }

  static std::function<bool(const Message&)> Any() {
    return [](const Message&) { return true; };
  }

  mqtt_test::TempDir dir;
  mqtt_test::Broker broker;
  mqtt_test::Plc plc;
  mqtt_test::Subscriber sub;
  mqtt_test::GatewayProcess gateway;
  uint16_t port = 0;
};

TEST_F(GatewayMetrics, ServesEveryFigureInTheTextFormatByStation) {
  // One write carried out, one refused (the gate is not writable).
  ASSERT_TRUE(sub.Publish(Topic("plant/speed/set"), "77"));
  ASSERT_TRUE(sub.Publish(Topic("plant/idle/set"), "1"));
  ASSERT_GE(sub.WaitFor(Topic("plant/speed/result"), Any(), kWaitMs), 0);
  ASSERT_GE(sub.WaitFor(Topic("plant/idle/result"), Any(), kWaitMs), 0);
  // The read of the missing block was answered 1 at least once by now.
  ASSERT_GE(sub.WaitFor(Topic("plant/missing"), Any(), kWaitMs), 0);

  Samples s;
  std::map<std::string, std::string> types;
  std::string why;
  ASSERT_TRUE(Scrape(port, &s, &types, &why)) << why;
  const std::map<std::string, std::string> expected = {
      {"kesta_mqtt_requests", "counter"},          {"kesta_mqtt_request_duration_seconds", "histogram"},
      {"kesta_mqtt_station_connected", "gauge"},   {"kesta_mqtt_cycle_seconds", "gauge"},
      {"kesta_mqtt_cycles", "counter"},            {"kesta_mqtt_missed_cycles", "counter"},
      {"kesta_mqtt_broker_connected", "gauge"},    {"kesta_mqtt_messages_published", "counter"},
      {"kesta_mqtt_writes_queued", "gauge"},       {"kesta_mqtt_writes_answered", "counter"},
      {"kesta_mqtt_writes_refused", "counter"}};
  for (const auto& [name, type] : expected) EXPECT_EQ(types[name], type) << name;

  EXPECT_GT(s["kesta_mqtt_requests_total " + StationLabels("result=0,")], 0);
  EXPECT_GT(s["kesta_mqtt_requests_total " + StationLabels("result=1,")], 0);
  EXPECT_EQ(s.count("kesta_mqtt_requests_total " + StationLabels("result=2,")), 1u);
  EXPECT_EQ(s["kesta_mqtt_station_connected " + StationLabels()], 1);
  EXPECT_GT(s["kesta_mqtt_cycles_total " + StationLabels()], 0);
  // Every request falls in a bucket: the +Inf one holds them all.
  const double requests = s["kesta_mqtt_requests_total " + StationLabels("result=0,")] +
                          s["kesta_mqtt_requests_total " + StationLabels("result=1,")] +
                          s["kesta_mqtt_requests_total " + StationLabels("result=2,")];
  const double counted = s["kesta_mqtt_request_duration_seconds_count " + StationLabels()];
  EXPECT_GE(counted, 1);
  EXPECT_EQ(s["kesta_mqtt_request_duration_seconds_bucket " + StationLabels("le=+Inf,")], counted);
  EXPECT_LE(requests, s["kesta_mqtt_requests_total " + StationLabels("result=0,")] + counted);

  EXPECT_EQ(s["kesta_mqtt_broker_connected gateway=gw-test"], 1);
  EXPECT_GT(s["kesta_mqtt_messages_published_total gateway=gw-test"], 3);
  EXPECT_EQ(s["kesta_mqtt_writes_answered_total gateway=gw-test"], 1);
  EXPECT_EQ(s["kesta_mqtt_writes_refused_total gateway=gw-test"], 1);
  EXPECT_EQ(s["kesta_mqtt_writes_queued gateway=gw-test"], 0);

  const mqtt_test::HttpReply health = mqtt_test::HttpGet(port, "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");
  EXPECT_EQ(mqtt_test::HttpGet(port, "/other").status, 404);
}

TEST_F(GatewayMetrics, OutagesShowInTheFiguresAndTheBrokerInHealth) {
  // A dead controller is the station's trouble, not the gateway's.
  plc.Stop(true);
  ASSERT_GE(sub.WaitFor(Topic("plant/station/0A"), [](const Message& m) { return Field(m.payload, "state") == "offline"; },
                        kWaitMs),
            0);
  Samples s;
  std::map<std::string, std::string> types;
  std::string why;
  ASSERT_TRUE(Scrape(port, &s, &types, &why)) << why;
  EXPECT_EQ(s["kesta_mqtt_station_connected " + StationLabels()], 0);
  EXPECT_GT(s["kesta_mqtt_requests_total " + StationLabels("result=2,")], 0);
  EXPECT_EQ(mqtt_test::HttpGet(port, "/healthz").status, 200);

  broker.Stop();
  mqtt_test::HttpReply health;
  for (int i = 0; i < 100 && health.status != 503; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    health = mqtt_test::HttpGet(port, "/healthz");
  }
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.body, "the broker is not connected\n");
}

TEST(GatewayMetricsListen, APortInUseStopsTheGatewayWithTheReason) {
  mqtt_test::TempDir dir;
  mqtt_test::Broker broker;
  ASSERT_TRUE(broker.Start(dir.path()));
  mqtt_test::Plc plc;
  ASSERT_TRUE(plc.Start(dir.path() + "/plc.img"));
  mqtt_test::WriteOneStation(dir, plc.port());
  // The broker's own port is taken for sure.
  dir.Write("gw.toml", "[broker]\nurl = \"mqtt://127.0.0.1:" + std::to_string(broker.port()) +
                           "\"\n[gateway]\nstation_map = \"" + dir.path() + "/H1TCP.CFG\"\n[metrics]\n"
                           "listen = \"127.0.0.1:" + std::to_string(broker.port()) + "\"\n[[vpi]]\nnumber = 1\n"
                           "directory = \"" + dir.path() + "\"\n[[vpi.gate]]\naddress = \"0A05012\"\n");
  mqtt_test::GatewayProcess gateway;
  ASSERT_TRUE(gateway.Start(dir.path() + "/gw.toml"));
  int code = 0;
  ASSERT_TRUE(gateway.WaitExit(kWaitMs, &code)) << gateway.Err();
  EXPECT_EQ(code, 2);
  EXPECT_NE(gateway.Err().find("kesta-mqtt: metrics: cannot listen on 127.0.0.1:" + std::to_string(broker.port())),
            std::string::npos)
      << gateway.Err();
}

// The historian of examples/ appends the gateway's values to its CSV file.
TEST_F(GatewayMetrics, TheExampleHistorianAppendsAValueChangeToItsCsv) {
  const std::string csv = dir.path() + "/history.csv";
  posix_test::ChildProcess historian;
  ASSERT_TRUE(historian.Start({PYTHON3_PATH, HISTORIAN_PATH, "--port", std::to_string(broker.port()), "--prefix",
                               kPrefix, "--csv", csv},
                              posix_test::Stream::Memory(), posix_test::Stream::Memory()));
  ASSERT_TRUE(historian.WaitForOutput("subscribed to test/gw/#", kWaitMs)) << historian.Err();
  plc.SetWord(5, 0x12, 4321);
  const std::string row = ",test/gw/plant/speed,4321,good";
  std::string text;
  for (int i = 0; i < 100 && text.find(row) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ifstream in(csv);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  EXPECT_EQ(historian.Stop(SIGTERM), 0) << historian.Err();
  EXPECT_EQ(text.rfind("timestamp,topic,value,quality\n", 0), 0u) << text;
  EXPECT_NE(text.find(row), std::string::npos) << text;
  // The value before the change, the retained one, came first.
  EXPECT_LT(text.find(",test/gw/plant/speed,0,good"), text.find(row)) << text;
  // Writes, answers and statuses are not values.
  EXPECT_EQ(text.find("/station/"), std::string::npos) << text;
  EXPECT_EQ(text.find("test/gw/status"), std::string::npos) << text;
}

}  // namespace
