// What the gateway's tests and its load program need around it: a real
// mosquitto broker on 127.0.0.1 and a free port, stopped by its pid; a
// subscriber that keeps every message it receives; the gateway program
// itself; a plant of simulators whose memory the test changes through their
// image files.
#pragma once

#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "child_process.h"

struct mosquitto;
struct mosquitto_message;

namespace mqtt_test {

// A port on 127.0.0.1 that was free a moment ago.
uint16_t FreePort();

class Broker {
 public:
  // mosquitto with a listener on 127.0.0.1:port (0: a free one), anonymous
  // clients allowed, and `more` configuration lines behind it (each listener
  // has settings of its own); true once it accepts connections (within 5 s).
  bool Start(const std::string& workDir, uint16_t port = 0, const std::string& more = "");
  // SIGKILL when `kill`, else SIGTERM; waits for the end.
  void Stop(bool kill = false);
  uint16_t port() const { return port_; }
  bool running() const { return child_ && child_->running(); }

 private:
  std::unique_ptr<posix_test::ChildProcess> child_;
  uint16_t port_ = 0;
};

struct Message {
  std::string topic;
  std::string payload;
  bool retained = false;
  int64_t atUs = 0;  // CLOCK_MONOTONIC when it arrived
};

int64_t MonotonicUs();

// A client of its own that subscribes to `filter` and keeps what arrives.
class Subscriber {
 public:
  ~Subscriber();
  bool Start(uint16_t port, const std::string& filter);
  void Stop();
  // Waits up to `timeoutMs` for a message with this topic (from index
  // `from` of all messages) that `match` accepts; its index, or -1.
  int WaitFor(const std::string& topic, const std::function<bool(const Message&)>& match, int timeoutMs,
              size_t from = 0);
  std::vector<Message> Messages();
  size_t Count();
  bool Publish(const std::string& topic, const std::string& payload, bool retain = false);

 private:
  static void OnMessage(struct mosquitto*, void* self, const struct mosquitto_message* m);
  static void OnConnect(struct mosquitto*, void* self, int rc);
  struct mosquitto* mosq_ = nullptr;
  std::string filter_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Message> messages_;
  bool subscribed_ = false;
};

// A fresh directory below the system's temporary one, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  void Write(const std::string& name, const std::string& text) const;

 private:
  std::string path_;
};

// One simulated controller with its memory in an image file, which the
// test maps to change words behind the driver's back.
class Plc {
 public:
  Plc();
  ~Plc();
  // `port` 0: a free one, the first time; a restart takes the same.
  bool Start(const std::string& image, uint16_t port = 0, const std::vector<std::string>& extra = {});
  void Stop(bool kill = false) {
    if (sim_) sim_->Stop(kill);
  }
  uint16_t port() const { return port_; }
  // What the simulator printed so far (one line a request with --verbose).
  std::string Output() { return sim_ ? sim_->output() : std::string(); }
  void SetWord(uint8_t db, uint16_t word, uint16_t value);
  uint16_t Word(uint8_t db, uint16_t word);

 private:
  struct Image;
  std::unique_ptr<posix_test::SimProcess> sim_;
  uint16_t port_ = 0;
  std::string imagePath_;
  std::unique_ptr<Image> image_;
};

// The gateway program on a configuration file, its stderr kept.
class GatewayProcess {
 public:
  bool Start(const std::string& configPath, const std::vector<std::string>& extra = {});
  // SIGTERM (or `signal`) and the exit status (SIGKILL after `timeoutMs`).
  int Stop(int timeoutMs = 15000, int signal = SIGTERM) { return child_.Stop(signal, timeoutMs); }
  void Kill() { child_.Stop(SIGKILL); }
  void Signal(int signal) { child_.Signal(signal); }
  bool running() const { return child_.running(); }
  pid_t pid() const { return child_.pid(); }
  std::string Err() { return child_.Err(); }
  bool WaitExit(int timeoutMs, int* code) { return child_.WaitExit(timeoutMs, code); }

 private:
  posix_test::ChildProcess child_;
};

// The port of the gateway's metrics endpoint, from its stderr line
// "kesta-mqtt: metrics on 127.0.0.1:PORT" (waits up to `timeoutMs`); 0 when
// none came.
uint16_t MetricsPort(GatewayProcess& gateway, int timeoutMs);

// GET http://127.0.0.1:port/path: the status (0 when no answer came within
// 10 s) and the body.
struct HttpReply {
  int status = 0;
  std::string body;
};
HttpReply HttpGet(uint16_t port, const std::string& path);

// The files a running process has mapped whose path contains `part`.
std::vector<std::string> MappedFiles(pid_t pid, const std::string& part);

// The init file line of station `station` (hex) and its Ethernet address,
// and the station map line that sends that address to `port`.
std::string InitLine(int station);
std::string MapLine(int station, uint16_t port);
// One controller, station 0A, at `port`: the init file KESTA01.INT (card 0,
// the default TSAPs) and the station map H1TCP.CFG in `dir`.
void WriteOneStation(const TempDir& dir, uint16_t port);

// A JSON field of a payload, as text ("" when missing): a string's value, or
// any other value dumped.
std::string Field(const std::string& payload, const std::string& name);

}  // namespace mqtt_test
