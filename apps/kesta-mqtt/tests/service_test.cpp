// kesta-mqtt as the systemd service: the watchdog's stamps on their own, and
// the unit's own command line against a test configuration with a notify
// socket of the test's, as systemd would give it: READY=1 once the VPIs are
// cold-started (never when one fails), WATCHDOG=1 while WATCHDOG_USEC is
// set, STOPPING=1 at SIGTERM. Every wait is bounded; nothing asserts timings.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mqtt_test_support.h"
#include "service_notify.h"

namespace {

constexpr int kWaitMs = 15000;

TEST(AliveStamps, FreshOnlyWhileEveryThreadStampedWithinTheLimit) {
  const int64_t limit = 1000;
  const struct {
    const char* what;
    std::vector<int64_t> stamps;  // when each slot was last stamped; -1: never since the start at 0
    int64_t now;
    bool fresh;
  } cases[] = {
      {"all stamped just now", {5000, 5000}, 5000, true},
      {"one on the limit", {5000, 4000}, 5000, true},
      {"one past the limit", {5000, 3999}, 5000, false},
      {"one never stamped, still young", {500, -1}, 900, true},
      {"one never stamped, too old", {5000, -1}, 5000, false},
      {"no threads", {}, 9000, true},
  };
  for (const auto& c : cases) {
    mqttgw::AliveStamps stamps(c.stamps.size(), 0);
    for (size_t i = 0; i < c.stamps.size(); ++i) {
      if (c.stamps[i] >= 0) stamps.Stamp(i, c.stamps[i]);
    }
    stamps.Stamp(c.stamps.size(), 0);  // a slot past the end changes nothing
    EXPECT_EQ(stamps.AllFresh(c.now, limit), c.fresh) << c.what;
  }
}

// A unix datagram socket where the service's notifications arrive.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) return;
    path.copy(a.sun_path, path.size());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }
  bool ok() const { return fd_ >= 0; }

  // Waits up to `timeoutMs` for a notification with the line `line`; every
  // line that came meanwhile is kept in `seen`.
  bool WaitFor(const std::string& line, int timeoutMs) {
    const int64_t end = mqtt_test::MonotonicUs() + int64_t{timeoutMs} * 1000;
    for (const std::string& s : seen) {
      if (s == line) return true;
    }
    while (mqtt_test::MonotonicUs() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>((end - mqtt_test::MonotonicUs()) / 1000) + 1) <= 0) continue;
      char buffer[4096];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) continue;
      std::istringstream text(std::string(buffer, static_cast<size_t>(n)));
      bool found = false;
      for (std::string l; std::getline(text, l);) {
        seen.push_back(l);
        found = found || l == line;
      }
      if (found) return true;
    }
    return false;
  }

  std::vector<std::string> seen;

 private:
  std::string path_;
  int fd_ = -1;
};

std::string Seen(const NotifySocket& s) {
  std::string out = "notifications:";
  for (const std::string& l : s.seen) out += " [" + l + "]";
  return out;
}

// The words of the unit's ExecStart=, the program replaced by the one of
// this build and the configuration it names by `config`.
std::vector<std::string> UnitCommand(const std::string& config) {
  std::ifstream unit(KESTA_MQTT_UNIT);
  std::vector<std::string> words;
  for (std::string line; std::getline(unit, line);) {
    if (line.rfind("ExecStart=", 0) != 0) continue;
    std::istringstream in(line.substr(10));
    for (std::string w; in >> w;) words.push_back(w);
  }
  if (words.empty() || words[0] != "/usr/bin/kesta-mqtt") return {};
  words[0] = KESTA_MQTT_PATH;
  for (std::string& w : words) {
    if (w == "/etc/kesta/kesta-mqtt.toml") w = config;
  }
  return words;
}

// The notify socket and the watchdog interval in this process's
// environment, which the gateway inherits, for as long as it lives.
class ServiceEnvironment {
 public:
  ServiceEnvironment(const std::string& socket, bool watchdog) {
    setenv("NOTIFY_SOCKET", socket.c_str(), 1);
    if (watchdog) setenv("WATCHDOG_USEC", "400000", 1);
  }
  ~ServiceEnvironment() {
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
  }
};

class ServiceUnit : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker.Start(dir.path()));
    ASSERT_TRUE(plc.Start(dir.path() + "/plc.img"));
    dir.Write("KESTA01.INT", "CARD = 0\n" + mqtt_test::InitLine(0x0A));
    dir.Write("H1TCP.CFG", mqtt_test::MapLine(0x0A, plc.port()));
  }

  // A configuration of two VPIs, the second with the init file `second`.
  std::string Config(const std::string& second) {
    dir.Write(second, "CARD = 0\n" + mqtt_test::InitLine(0x0A));
    std::string t = "[broker]\nurl = \"mqtt://127.0.0.1:" + std::to_string(broker.port()) +
                    "\"\nclient_id = \"svc-test\"\n\n[gateway]\nstation_map = \"H1TCP.CFG\"\n";
    for (int vpi : {1, 2}) {
      t += "\n[[vpi]]\nnumber = " + std::to_string(vpi) + "\ndirectory = \".\"\npoll_ms = 100\n" +
           "\n[[vpi.gate]]\naddress = \"0A01000\"\n";
    }
    dir.Write("gateway.toml", t);
    return dir.path() + "/gateway.toml";
  }

  mqtt_test::TempDir dir;
  mqtt_test::Broker broker;
  mqtt_test::Plc plc;
};

TEST_F(ServiceUnit, ReadyAfterTheColdStartsWatchdogWhileRunningStoppingAtSigterm) {
  NotifySocket notify(dir.path() + "/notify");
  ASSERT_TRUE(notify.ok());
  const std::vector<std::string> command = UnitCommand(Config("KESTA02.INT"));
  ASSERT_FALSE(command.empty()) << "no ExecStart=/usr/bin/kesta-mqtt line in " KESTA_MQTT_UNIT;
  posix_test::ChildProcess gateway;
  {
    ServiceEnvironment env(dir.path() + "/notify", true);
    ASSERT_TRUE(gateway.Start(command, posix_test::Stream::Memory(), posix_test::Stream::Memory()));
  }
  ASSERT_TRUE(notify.WaitFor("READY=1", kWaitMs)) << Seen(notify) << "\n" << gateway.Err();
  EXPECT_TRUE(notify.WaitFor("STATUS=2 VPI(s) cold-started, broker mqtt://127.0.0.1:" +
                             std::to_string(broker.port()), 0)) << Seen(notify);
  // The interval is 400 ms: pings come every 200 ms while the VPIs run.
  ASSERT_TRUE(notify.WaitFor("WATCHDOG=1", kWaitMs)) << Seen(notify);
  notify.seen.clear();
  ASSERT_TRUE(notify.WaitFor("WATCHDOG=1", kWaitMs)) << Seen(notify);
  EXPECT_FALSE(notify.WaitFor("STOPPING=1", 0)) << Seen(notify);

  gateway.Signal(SIGTERM);
  EXPECT_TRUE(notify.WaitFor("STOPPING=1", kWaitMs)) << Seen(notify) << "\n" << gateway.Err();
  EXPECT_EQ(gateway.Wait(kWaitMs), 0) << gateway.Err();
}

TEST_F(ServiceUnit, NeverReadyWhenAColdStartFails) {
  NotifySocket notify(dir.path() + "/notify");
  ASSERT_TRUE(notify.ok());
  // VPI 2's init file is missing: its cold start fails.
  const std::vector<std::string> command = UnitCommand(Config("KESTA03.INT"));
  ASSERT_FALSE(command.empty());
  posix_test::ChildProcess gateway;
  {
    ServiceEnvironment env(dir.path() + "/notify", true);
    ASSERT_TRUE(gateway.Start(command, posix_test::Stream::Memory(), posix_test::Stream::Memory()));
  }
  EXPECT_EQ(gateway.Wait(kWaitMs), 2) << gateway.Err();
  EXPECT_FALSE(notify.WaitFor("READY=1", 0)) << Seen(notify);
  EXPECT_FALSE(notify.WaitFor("WATCHDOG=1", 0)) << Seen(notify);
}

}  // namespace
