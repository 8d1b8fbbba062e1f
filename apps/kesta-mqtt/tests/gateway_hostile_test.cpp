// The gateway under hostile and heavy writes, against a real broker and a
// simulator: messages built to exhaust its stack or memory, bursts of writes
// against a slow controller, a stop in the middle of a burst, and a write
// whose answer the controller never gave in time. Every wait is bounded;
// the one time asserted is the stop's, as a generous hang guard.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "mqtt_test_support.h"

namespace {

using mqtt_test::Field;
using mqtt_test::Message;
using Json = nlohmann::json;

constexpr int kWaitMs = 10000;
constexpr char kPrefix[] = "test/hostile";

std::string Topic(const std::string& gate) { return std::string(kPrefix) + "/" + gate; }

auto Any() {
  return [](const Message&) { return true; };
}

// The peak resident memory of a process, in KiB (VmHWM), or -1.
long PeakKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Station 0A behind a simulator started with `simArgs`; the writable word
// 0A05012 ("speed") and the word 0A05020 ("probe") read beside it.
class GatewayHostile : public ::testing::Test {
 protected:
  void StartAll(const std::vector<std::string>& simArgs, const std::string& gatewayKeys, int timeoutMs = 2000) {
    ASSERT_FALSE(dir.path().empty());
    ASSERT_TRUE(broker.Start(dir.path()));
    ASSERT_TRUE(plc.Start(dir.path() + "/plc.img", 0, simArgs));
    mqtt_test::WriteOneStation(dir, plc.port());
    dir.Write("gw.toml", "[broker]\nurl = \"mqtt://127.0.0.1:" + std::to_string(broker.port()) +
                             "\"\nclient_id = \"gw-hostile\"\n[gateway]\ntopic_prefix = \"" + kPrefix +
                             "\"\nstation_map = \"" + dir.path() + "/H1TCP.CFG\"\n" + gatewayKeys +
                             "\n[[vpi]]\nnumber = 1\nname = \"plant\"\ndirectory = \"" + dir.path() +
                             "\"\npoll_ms = 100\nretry_ms = 300\ntimeout_ms = " + std::to_string(timeoutMs) +
                             "\n[[vpi.gate]]\naddress = \"0A05012\"\ntopic = \"speed\"\nwritable = true\n"
                             "[[vpi.gate]]\naddress = \"0A05020\"\ntopic = \"probe\"\n");
    ASSERT_TRUE(sub.Start(broker.port(), std::string(kPrefix) + "/#"));
    ASSERT_TRUE(gateway.Start(dir.path() + "/gw.toml"));
    ASSERT_GE(sub.WaitFor(Topic("status"), [](const Message& m) { return m.payload == "online"; }, kWaitMs), 0)
        << gateway.Err();
  }

  void TearDown() override {
    if (gateway.running()) {
      EXPECT_EQ(gateway.Stop(), 0) << gateway.Err();
    }
  }

  // The answers to the writes with ids `first` to `last`, each id once;
  // waits up to kWaitMs for all of them.
  std::vector<Json> Answers(int first, int last) {
    const auto all = [&] {
      std::set<int> ids;
      for (const Message& m : sub.Messages()) {
        if (m.topic != Topic("speed/result")) continue;
        const Json j = Json::parse(m.payload, nullptr, false);
        if (j.contains("id") && j["id"].is_number()) ids.insert(j["id"].get<int>());
      }
      return ids.size() == static_cast<size_t>(last - first + 1);
    };
    for (int waited = 0; waited < kWaitMs && !all(); waited += 50) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::vector<Json> out;
    for (const Message& m : sub.Messages()) {
      if (m.topic == Topic("speed/result")) out.push_back(Json::parse(m.payload));
    }
    return out;
  }

  static size_t Count(const std::vector<Json>& answers, const std::string& reasonPart) {
    size_t n = 0;
    for (const Json& a : answers) n += a["reason"].get<std::string>().find(reasonPart) != std::string::npos;
    return n;
  }

  mqtt_test::TempDir dir;
  mqtt_test::Broker broker;
  mqtt_test::Plc plc;
  mqtt_test::Subscriber sub;
  mqtt_test::GatewayProcess gateway;
};

// Each is answered as refused, nothing is written, and the gateway lives on
// within a bounded memory.
TEST_F(GatewayHostile, MessagesBuiltToExhaustStackOrMemoryAreRefusedAndAnswered) {
  StartAll({}, "");
  ASSERT_GE(sub.WaitFor(Topic("speed"), Any(), kWaitMs), 0);
  const auto deep = [](size_t levels) {
    return R"({"value": 1234, "id": )" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  struct Case {
    std::string name;
    std::string payload;
    std::string reason;
  } cases[] = {
      {"id 100000 levels deep", deep(100000), "message too large: 200023 bytes, at most 65536"},
      {"id 30000 levels deep within the size", deep(30000), "nested too deep"},
      {"10 MiB", std::string(10 * 1024 * 1024, '1'), "message too large: 10485760 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t from = sub.Count();
    ASSERT_TRUE(sub.Publish(Topic("speed/set"), c.payload));
    const int at = sub.WaitFor(Topic("speed/result"), Any(), kWaitMs, from);
    ASSERT_GE(at, 0) << gateway.Err();
    const std::string answer = sub.Messages()[at].payload;
    EXPECT_LT(answer.size(), 1024u);
    EXPECT_EQ(Field(answer, "ok"), "false") << answer;
    EXPECT_NE(Field(answer, "reason").find(c.reason), std::string::npos) << answer;
    ASSERT_TRUE(gateway.running()) << gateway.Err();
  }
  EXPECT_EQ(plc.Word(5, 0x12), 0);
  const long peak = PeakKib(gateway.pid());
  EXPECT_GT(peak, 0);
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
  // A sanitizer's shadow memory alone takes more.
  EXPECT_LT(peak, 100 * 1024) << "VmHWM " << peak << " KiB";
#endif
  // A plain write still goes through.
  const size_t from = sub.Count();
  ASSERT_TRUE(sub.Publish(Topic("speed/set"), R"({"value": 4321, "id": "after"})"));
  const int at = sub.WaitFor(Topic("speed/result"), Any(), kWaitMs, from);
  ASSERT_GE(at, 0);
  EXPECT_EQ(Field(sub.Messages()[at].payload, "ok"), "true") << sub.Messages()[at].payload;
  EXPECT_EQ(plc.Word(5, 0x12), 4321);
}

// A controller that answers after 100 ms: a write and its read-back take
// 200 ms. Of 60 writes sent at once 20 may wait, each at most a second; the
// probe's change is published while the burst still runs.
TEST_F(GatewayHostile, ABurstOfWritesIsBoundedAndFreshAndReadsGoOn) {
  StartAll({"--delay", "100"}, "write_queue = 20\nwrite_max_age_ms = 1000\n");
  ASSERT_GE(sub.WaitFor(Topic("probe"), Any(), kWaitMs), 0);
  for (int i = 1; i <= 60; ++i) {
    ASSERT_TRUE(sub.Publish(Topic("speed/set"), R"({"value": )" + std::to_string(i) + R"(, "id": )" +
                                                    std::to_string(i) + "}"));
  }
  plc.SetWord(5, 0x20, 777);
  const std::vector<Json> answers = Answers(1, 60);
  ASSERT_EQ(answers.size(), 60u) << gateway.Err();
  // One is taken at once, so about 39 find the queue full.
  EXPECT_GE(Count(answers, "queue of writes is full"), 30u);
  EXPECT_GE(Count(answers, "longer than 1000 ms (write_max_age_ms)"), 1u);
  size_t done = 0;
  for (const Json& a : answers) done += a["ok"].get<bool>();
  EXPECT_GE(done, 1u);
  EXPECT_EQ(done + Count(answers, "not carried out"), 60u);
  const auto probed = [](const Message& m) { return Field(m.payload, "value") == "777"; };
  const int probe = sub.WaitFor(Topic("probe"), probed, kWaitMs);
  ASSERT_GE(probe, 0);
  int lastAnswer = -1;
  const std::vector<Message> all = sub.Messages();
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].topic == Topic("speed/result")) lastAnswer = static_cast<int>(i);
  }
  EXPECT_LT(probe, lastAnswer) << "the probe was published only after the burst";
}

// 300 writes queued against the slow controller, then SIGTERM: the write in
// flight finishes, the rest are answered as not carried out, the station
// goes offline, and the gateway ends within a few requests' time.
TEST_F(GatewayHostile, StopEndsTheWriteInFlightAndAnswersTheQueue) {
  StartAll({"--delay", "100"}, "write_queue = 1000\nwrite_max_age_ms = 600000\n");
  for (int i = 1; i <= 300; ++i) {
    ASSERT_TRUE(sub.Publish(Topic("speed/set"), R"({"value": )" + std::to_string(i) + R"(, "id": )" +
                                                    std::to_string(i) + "}"));
  }
  ASSERT_GE(sub.WaitFor(Topic("speed/result"), Any(), kWaitMs), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The words written go 1, 2, 3...: the controller's word tells how many
  // writes reached it.
  const uint16_t before = plc.Word(5, 0x12);
  const auto t0 = std::chrono::steady_clock::now();
  gateway.Signal(SIGTERM);
  int code = -1;
  ASSERT_TRUE(gateway.WaitExit(30000, &code)) << gateway.Err();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(code, 0) << gateway.Err();
  EXPECT_LE(seconds, 5.0) << gateway.Err();
  EXPECT_LE(plc.Word(5, 0x12) - before, 1) << "writes reached the controller after the signal";
  EXPECT_LT(before, 300);
  const std::vector<Json> answers = Answers(1, 300);
  ASSERT_EQ(answers.size(), 300u);
  EXPECT_GE(Count(answers, "not carried out: the gateway is stopping"), 1u);
  ASSERT_GE(sub.WaitFor(Topic("plant/station/0A"), [](const Message& m) {
    return Field(m.payload, "state") == "offline" && Field(m.payload, "reason") == "gateway stopped";
  }, kWaitMs), 0);
}

// The controller takes the write and answers after the driver gave up: the
// answer says the write may still have been carried out, and it was.
TEST_F(GatewayHostile, AWriteWhoseAnswerCameTooLateMayStillHaveBeenCarriedOut) {
  StartAll({"--delay", "1500"}, "", 400);
  const size_t from = sub.Count();
  ASSERT_TRUE(sub.Publish(Topic("speed/set"), "111"));
  const int at = sub.WaitFor(Topic("speed/result"), Any(), kWaitMs, from);
  ASSERT_GE(at, 0);
  const std::string answer = sub.Messages()[at].payload;
  EXPECT_EQ(Field(answer, "ok"), "false") << answer;
  EXPECT_EQ(Field(answer, "result"), "2") << answer;
  EXPECT_EQ(Field(answer, "reason"),
            "controller did not answer in time; the write may still have been carried out") << answer;
  EXPECT_NE(Field(answer, "detail").find("fhlr32"), std::string::npos) << answer;
  EXPECT_EQ(plc.Word(5, 0x12), 111);
}

// The stderr of `gateway` once it holds `text` (up to `timeoutMs`), or "".
std::string ErrWith(mqtt_test::GatewayProcess& gateway, const std::string& text, int timeoutMs) {
  for (int waited = 0; waited < timeoutMs; waited += 50) {
    const std::string err = gateway.Err();
    if (err.find(text) != std::string::npos) return err;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "";
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Broker trouble is named on stderr, each cause once however often the
// connect is tried again: no broker listening, and two gateways sharing a
// client id (which then stop fighting over the session).
TEST(GatewayBrokerTrouble, EachCauseIsNamedOnce) {
  mqtt_test::TempDir dir;
  mqtt_test::Broker broker;
  ASSERT_TRUE(broker.Start(dir.path()));
  mqtt_test::Plc plc;
  ASSERT_TRUE(plc.Start(dir.path() + "/plc.img"));
  mqtt_test::WriteOneStation(dir, plc.port());
  const auto config = [&](const std::string& name, uint16_t port, const std::string& clientId) {
    dir.Write(name + ".toml", "[broker]\nurl = \"mqtt://127.0.0.1:" + std::to_string(port) + "\"\nclient_id = \"" +
                                  clientId + "\"\nreconnect_min = 1\nreconnect_max = 30\n[gateway]\ntopic_prefix = \"" +
                                  name + "\"\n[[vpi]]\nnumber = 1\ndirectory = \"" + dir.path() +
                                  "\"\n[[vpi.gate]]\naddress = \"0A05012\"\ntopic = \"speed\"\n");
    return dir.path() + "/" + name + ".toml";
  };
  {
    const uint16_t nobody = mqtt_test::FreePort();
    mqtt_test::GatewayProcess gateway;
    ASSERT_TRUE(gateway.Start(config("nobody", nobody, "nobody")));
    const std::string said = "cannot reach the broker (mqtt://127.0.0.1:" + std::to_string(nobody) +
                             "): Connection refused; trying again";
    ASSERT_NE(ErrWith(gateway, said, kWaitMs), "") << gateway.Err();
    // Tried again after 1 s and 2 s: still said once.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    EXPECT_EQ(Occurrences(gateway.Err(), said), 1u) << gateway.Err();
    EXPECT_EQ(gateway.Stop(), 0) << gateway.Err();
  }
  mqtt_test::GatewayProcess first;
  mqtt_test::GatewayProcess second;
  ASSERT_TRUE(first.Start(config("twin-a", broker.port(), "twin")));
  ASSERT_NE(ErrWith(first, "connected to the broker", kWaitMs), "") << first.Err();
  ASSERT_TRUE(second.Start(config("twin-b", broker.port(), "twin")));
  const std::string said = "likely another client uses the client_id 'twin'";
  bool named = false;
  for (int waited = 0; waited < 20000 && !named; waited += 100) {
    named = first.Err().find(said) != std::string::npos || second.Err().find(said) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(named) << first.Err() << "\n--\n" << second.Err();
  EXPECT_LE(Occurrences(first.Err() + second.Err(), said), 2u);
  EXPECT_EQ(first.Stop(), 0) << first.Err();
  EXPECT_EQ(second.Stop(), 0) << second.Err();
}

}  // namespace
