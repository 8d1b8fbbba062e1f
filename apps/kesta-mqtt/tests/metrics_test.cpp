// The metrics on their own: the [metrics] table of the file, the text the
// endpoint serves, the health verdict and the requests counted from a
// planned read's progress.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config.h"
#include "metrics.h"

namespace {

constexpr char kBroker[] = "[broker]\nurl = \"mqtt://127.0.0.1\"\n";
constexpr char kVpi[] = "[[vpi]]\nnumber = 1\n[[vpi.gate]]\naddress = \"0A05012\"\n";

struct ListenCase {
  const char* table;
  const char* error;  // a part of the message; empty: accepted
  const char* host;
  int port;
};

TEST(MetricsConfig, ListenTakesANumericAddressAndAPort) {
  const ListenCase cases[] = {
      {"", "", "", 0},  // no table: no endpoint
      {"[metrics]\nlisten = \"127.0.0.1:9464\"\n", "", "127.0.0.1", 9464},
      {"[metrics]\nlisten = \"127.0.0.1:0\"\n", "", "127.0.0.1", 0},
      {"[metrics]\nlisten = \"[::1]:65535\"\n", "", "::1", 65535},
      {"[metrics]\nlisten = \"0.0.0.0:9464\"\n", "", "0.0.0.0", 9464},
      {"[metrics]\nlisten = \"localhost:9464\"\n", "gw.toml:4: 'listen' needs a numeric address", "", 0},
      {"[metrics]\nlisten = \"::1:9464\"\n", "needs a numeric address", "", 0},
      {"[metrics]\nlisten = \"127.0.0.1\"\n", "'listen' must be HOST:PORT", "", 0},
      {"[metrics]\nlisten = \"127.0.0.1:\"\n", "'listen' must be HOST:PORT", "", 0},
      {"[metrics]\nlisten = \"127.0.0.1:65536\"\n", "port must be 0 to 65535", "", 0},
      {"[metrics]\nlisten = \"127.0.0.1:99999999999\"\n", "port must be 0 to 65535", "", 0},
      {"[metrics]\nlisten = \"127.0.0.1:-1\"\n", "port must be 0 to 65535", "", 0},
      {"[metrics]\nlisten = 9464\n", "'listen' must be a string", "", 0},
      {"[metrics]\n", "gw.toml:3: missing 'listen' in [metrics]", "", 0},
      {"[metrics]\nlisten = \"127.0.0.1:1\"\nport = 2\n", "unknown key 'port' in [metrics]", "", 0},
  };
  for (const ListenCase& c : cases) {
    mqttgw::Config config;
    std::string error;
    const bool ok = mqttgw::ParseConfig(std::string(kBroker) + c.table + kVpi, "gw.toml", &config, &error);
    if (*c.error == '\0') {
      EXPECT_TRUE(ok) << c.table << error;
      EXPECT_EQ(config.metrics.host, c.host) << c.table;
      EXPECT_EQ(config.metrics.port, c.port) << c.table;
    } else {
      EXPECT_FALSE(ok) << c.table;
      EXPECT_NE(error.find(c.error), std::string::npos) << c.table << " gave: " << error;
    }
  }
}

// One station, its VPI named with characters the text format escapes.
struct OneStation {
  OneStation() {
    m.gateway = "gw-1";
    mqttgw::StationMetrics& s = m.stations.emplace_back();
    s.vpi = "li\"ne\\1";
    s.station = "0A";
  }
  std::string Labels() const { return "gateway=\"gw-1\",vpi=\"li\\\"ne\\\\1\",station=\"0A\""; }
  mqttgw::GatewayMetrics m;
};

TEST(MetricsText, BucketsRiseAndEndInTheCount) {
  OneStation one;
  mqttgw::StationMetrics& s = one.m.stations.front();
  // A duration on a bound belongs to that bucket; one past every bound only to +Inf.
  s.CountRequest(0, 1000);
  s.CountRequest(0, 1001);
  s.CountRequest(1, 10000000);
  s.CountRequest(2, 20000000);
  s.CountRequest(-3, 5);  // a result the driver does not give counts as failed
  const std::string text = mqttgw::RenderMetrics(one.m, {true, 7});
  const std::string l = one.Labels();
  for (const std::string& line : std::vector<std::string>{
           "kesta_mqtt_request_duration_seconds_bucket{" + l + ",le=\"0.001000\"} 2\n",
           "kesta_mqtt_request_duration_seconds_bucket{" + l + ",le=\"0.002500\"} 3\n",
           "kesta_mqtt_request_duration_seconds_bucket{" + l + ",le=\"5.000000\"} 3\n",
           "kesta_mqtt_request_duration_seconds_bucket{" + l + ",le=\"10.000000\"} 4\n",
           "kesta_mqtt_request_duration_seconds_bucket{" + l + ",le=\"+Inf\"} 5\n",
           "kesta_mqtt_request_duration_seconds_count{" + l + "} 5\n",
           "kesta_mqtt_request_duration_seconds_sum{" + l + "} 30.002006\n",
           "kesta_mqtt_requests_total{" + l + ",result=\"0\"} 2\n",
           "kesta_mqtt_requests_total{" + l + ",result=\"1\"} 1\n",
           "kesta_mqtt_requests_total{" + l + ",result=\"2\"} 2\n",
           std::string("# TYPE kesta_mqtt_request_duration_seconds histogram\n"),
           "kesta_mqtt_broker_connected{gateway=\"gw-1\"} 1\n",
           "kesta_mqtt_messages_published_total{gateway=\"gw-1\"} 7\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "in:\n" << text;
  }
}

TEST(MetricsHealth, TheBrokerAndEveryWorkerAreNeeded) {
  OneStation one;
  one.m.stations.front().aliveAtUs = 1000000;
  const int64_t quiet = 5000000;
  EXPECT_EQ(mqttgw::HealthProblem(one.m, {true, 0}, 1000000 + quiet, quiet), "");
  EXPECT_EQ(mqttgw::HealthProblem(one.m, {false, 0}, 1000000, quiet), "the broker is not connected\n");
  EXPECT_EQ(mqttgw::HealthProblem(one.m, {true, 0}, 1000001 + quiet, quiet),
            "VPI li\"ne\\1 station 0A: its worker has not come round for 5.000001 s\n");
}

// A planned read's progress: each call follows one request, whose gates
// are the ones newly done; a station status gate needs no request.
TEST(PlannedRequests, EachProgressCountsTheRequestJustDone) {
  std::vector<kestatool::Gate> gates(4);
  gates[3].fields.kind = kestatool::kKindStatus;
  std::vector<kestatool::PlannedRead> reads(gates.size());
  mqttgw::StationMetrics s;
  mqttgw::PlannedRequestCounter counter(&s, gates, 0);
  reads[0].done = reads[1].done = true;  // one block of two gates, read
  counter.AfterRequest(reads, 2000);
  reads[2].done = true;  // a refused single read
  reads[2].outcome.result = 1;
  counter.AfterRequest(reads, 2500);
  reads[3].done = true;  // the station status
  counter.AfterRequest(reads, 2600);
  counter.AfterRequest(reads, 2700);  // nothing new
  EXPECT_EQ(s.requests[0].load(), 1u);
  EXPECT_EQ(s.requests[1].load(), 1u);
  EXPECT_EQ(s.requests[2].load(), 0u);
  EXPECT_EQ(s.requestDuration.sumUs.load(), 2500);
}

}  // namespace
