#include "mqtt_test_support.h"

#include <mosquitto.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "controller.h"
#include "image.h"

namespace mqtt_test {
namespace {

bool Accepts(uint16_t port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

struct LibraryInit {
  LibraryInit() { mosquitto_lib_init(); }
};

}  // namespace

int64_t MonotonicUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

uint16_t FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  uint16_t port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) == 0) {
    port = ntohs(a.sin_port);
  }
  close(s);
  return port;
}

bool Broker::Start(const std::string& workDir, uint16_t port, const std::string& more) {
  // A port found free may be taken by someone else before mosquitto binds
  // it: then another one, a few times.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const uint16_t p = port != 0 ? port : FreePort();
    const std::string conf = workDir + "/mosquitto-" + std::to_string(p) + ".conf";
    // Started as root, mosquitto would become the user "mosquitto", who
    // cannot read the test's files.
    std::ofstream(conf) << (geteuid() == 0 ? "user root\n" : "") << "per_listener_settings true\n"
                        << "persistence false\nlistener " << p << " 127.0.0.1\nallow_anonymous true\n" << more;
    child_ = std::make_unique<posix_test::ChildProcess>();
    if (!child_->Start({MOSQUITTO_PATH, "-c", conf}, posix_test::Stream::Memory(), posix_test::Stream::Memory())) {
      return false;
    }
    for (int i = 0; i < 250; ++i) {
      if (Accepts(p)) {
        port_ = p;
        return true;
      }
      int code = 0;
      if (child_->WaitExit(20, &code)) break;
    }
    child_->Stop(SIGKILL);
    if (port != 0 && attempt >= 2) return false;
  }
  return false;
}

void Broker::Stop(bool kill) {
  if (child_) child_->Stop(kill ? SIGKILL : SIGTERM);
}

Subscriber::~Subscriber() { Stop(); }

bool Subscriber::Start(uint16_t port, const std::string& filter) {
  static LibraryInit init;
  filter_ = filter;
  mosq_ = mosquitto_new(nullptr, true, this);
  if (mosq_ == nullptr) return false;
  mosquitto_connect_callback_set(mosq_, &Subscriber::OnConnect);
  mosquitto_message_callback_set(mosq_, &Subscriber::OnMessage);
  mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
  if (mosquitto_connect(mosq_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) return false;
  if (mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) return false;
  std::unique_lock<std::mutex> lock(mutex_);
  return arrived_.wait_for(lock, std::chrono::seconds(5), [&] { return subscribed_; });
}

void Subscriber::Stop() {
  if (mosq_ == nullptr) return;
  mosquitto_disconnect(mosq_);
  mosquitto_loop_stop(mosq_, true);
  mosquitto_destroy(mosq_);
  mosq_ = nullptr;
}

void Subscriber::OnConnect(struct mosquitto* mosq, void* self, int rc) {
  auto* s = static_cast<Subscriber*>(self);
  if (rc != 0) return;
  mosquitto_subscribe(mosq, nullptr, s->filter_.c_str(), 1);
  // Subscribed before anything the test does next can be published: the
  // broker handles this client's packets in order.
  std::lock_guard<std::mutex> lock(s->mutex_);
  s->subscribed_ = true;
  s->arrived_.notify_all();
}

void Subscriber::OnMessage(struct mosquitto*, void* self, const struct mosquitto_message* m) {
  auto* s = static_cast<Subscriber*>(self);
  Message message;
  message.atUs = MonotonicUs();
  message.topic = m->topic;
  message.payload.assign(static_cast<const char*>(m->payload), m->payload == nullptr ? 0 : m->payloadlen);
  message.retained = m->retain;
  std::lock_guard<std::mutex> lock(s->mutex_);
  s->messages_.push_back(std::move(message));
  s->arrived_.notify_all();
}

int Subscriber::WaitFor(const std::string& topic, const std::function<bool(const Message&)>& match,
                        int timeoutMs, size_t from) {
  std::unique_lock<std::mutex> lock(mutex_);
  int found = -1;
  size_t next = from;
  arrived_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    for (; next < messages_.size(); ++next) {
      if (messages_[next].topic == topic && match(messages_[next])) {
        found = static_cast<int>(next);
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<Message> Subscriber::Messages() {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

size_t Subscriber::Count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_.size();
}

bool Subscriber::Publish(const std::string& topic, const std::string& payload, bool retain) {
  return mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                           retain) == MOSQ_ERR_SUCCESS;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kesta-mqtt-XXXXXX").string();
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty() && std::getenv("KESTA_KEEP_TEST_DIR") == nullptr) std::filesystem::remove_all(path_, ignored);
}

void TempDir::Write(const std::string& name, const std::string& text) const {
  std::ofstream(path_ + "/" + name, std::ios::binary) << text;
}

struct Plc::Image {
  s5sim::MemoryImage image;
  std::unique_ptr<s5sim::Controller> controller;
};

Plc::Plc() = default;
Plc::~Plc() { Stop(true); }

bool Plc::Start(const std::string& image, uint16_t port, const std::vector<std::string>& extra) {
  imagePath_ = image;
  std::vector<std::string> args = {"--listen", "127.0.0.1:" + std::to_string(port != 0 ? port : port_),
                                   "--image", image};
  args.insert(args.end(), extra.begin(), extra.end());
  sim_ = std::make_unique<posix_test::SimProcess>();
  if (!sim_->Start(args)) return false;
  port_ = sim_->port();
  if (!image_) {
    image_ = std::make_unique<Image>();
    std::string error;
    s5sim::ControllerConfig config;
    // The tests take DB 200 out of the controller (--db 200=0).
    for (size_t i = 0; i + 1 < extra.size(); ++i) {
      if (extra[i] == "--db") {
        const size_t eq = extra[i + 1].find('=');
        config.dbWords[std::stoi(extra[i + 1].substr(0, eq))] =
            static_cast<uint16_t>(std::stoi(extra[i + 1].substr(eq + 1)));
      }
    }
    if (!image_->image.Open(image, config, &error)) return false;
    image_->controller = std::make_unique<s5sim::Controller>(config, image_->image.memory());
  }
  return true;
}

void Plc::SetWord(uint8_t db, uint16_t word, uint16_t value) { image_->controller->SetDataWord(db, word, value); }

uint16_t Plc::Word(uint8_t db, uint16_t word) { return image_->controller->DataWord(db, word); }

bool GatewayProcess::Start(const std::string& configPath, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {KESTA_MQTT_PATH, configPath, "--driver", DRIVER_PATH};
  args.insert(args.end(), extra.begin(), extra.end());
  return child_.Start(args, posix_test::Stream::Memory(), posix_test::Stream::Memory());
}

uint16_t MetricsPort(GatewayProcess& gateway, int timeoutMs) {
  const std::string mark = "kesta-mqtt: metrics on 127.0.0.1:";
  const int64_t end = MonotonicUs() + int64_t{timeoutMs} * 1000;
  do {
    const std::string err = gateway.Err();
    const size_t at = err.find(mark);
    if (at != std::string::npos && err.find('\n', at) != std::string::npos) {
      return static_cast<uint16_t>(std::atoi(err.c_str() + at + mark.size()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (MonotonicUs() < end && gateway.running());
  return 0;
}

HttpReply HttpGet(uint16_t port, const std::string& path) {
  HttpReply reply;
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return reply;
  timeval wait{10, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  std::string text;
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    for (ssize_t n; (n = recv(s, buffer, sizeof buffer, 0)) > 0;) text.append(buffer, static_cast<size_t>(n));
  }
  close(s);
  // "HTTP/1.x NNN reason", the headers, an empty line, the body.
  const size_t body = text.find("\r\n\r\n");
  if (text.rfind("HTTP/1.", 0) != 0 || text.size() < 12 || body == std::string::npos) return reply;
  reply.status = std::atoi(text.c_str() + 9);
  reply.body = text.substr(body + 4);
  return reply;
}

std::vector<std::string> MappedFiles(pid_t pid, const std::string& part) {
  std::vector<std::string> out;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string path = line.substr(slash);
    if (path.find(part) != std::string::npos && std::find(out.begin(), out.end(), path) == out.end()) {
      out.push_back(path);
    }
  }
  return out;
}

std::string InitLine(int station) {
  char line[64];
  std::snprintf(line, sizeof line, "%02X = 0800060102%02X , TAMBOR\n", station, station);
  return line;
}

std::string MapLine(int station, uint16_t port) {
  char line[64];
  std::snprintf(line, sizeof line, "0 0800060102%02X = 127.0.0.1:%u\n", station, port);
  return line;
}

void WriteOneStation(const TempDir& dir, uint16_t port) {
  dir.Write("KESTA01.INT", "CARD = 0\nRTSAP = TAMREAD\nWTSAP = TAMWRITE\n" + InitLine(0x0A));
  dir.Write("H1TCP.CFG", MapLine(0x0A, port));
}

std::string Field(const std::string& payload, const std::string& name) {
  const nlohmann::json j = nlohmann::json::parse(payload, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains(name)) return {};
  const nlohmann::json& v = j[name];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

}  // namespace mqtt_test
