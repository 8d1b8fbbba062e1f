// The gateway's one connection to the broker, through libmosquitto: a
// network thread of its own, reconnects with a doubling back-off, a Last
// Will that marks the gateway offline, and the messages of subscribed topics
// handed to a callback on that thread. Publishing is safe from any thread.
// The thread runs the library's loop itself, so that each reason a connect
// fails for is seen and said once: a broker not reached, a connection
// closed before the broker answered (a TLS port reached with mqtt://, most
// likely), a failed TLS handshake, and a session taken over again and again
// by another client with the same id, after which it backs off longer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

#include "config.h"

struct mosquitto;
struct mosquitto_message;

namespace mqttgw {

class MqttClient {
 public:
  // `retained`: the broker kept the message and hands it over because we
  // subscribed, rather than because someone just published it.
  // The payload is the library's own buffer, valid during the call: no copy
  // is made of a message before its size is checked.
  using MessageFn = std::function<void(const std::string& topic, std::string_view payload, bool retained)>;
  // Called on the network thread after each successful connect, once the
  // subscriptions went out: the place to publish retained state again.
  using ConnectedFn = std::function<void()>;

  MqttClient();
  ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // Sets everything up and starts the network thread, which connects and
  // keeps reconnecting. `willTopic` gets "offline" (retained) from the broker
  // when the connection is lost without a clean disconnect. False with a
  // reason for settings the library refuses.
  bool Start(const BrokerConfig& broker, const std::string& willTopic, std::vector<std::string> subscriptions,
             MessageFn onMessage, ConnectedFn onConnected, std::string* error);

  // False when not connected (nothing is queued then: the state is published
  // again after the next connect) or the library refused it.
  bool Publish(const std::string& topic, const std::string& payload, bool retain);
  // Publishes and waits up to `timeoutMs` until the broker acknowledged it
  // (or, at QoS 0, until it went out).
  bool PublishAndWait(const std::string& topic, const std::string& payload, bool retain, int timeoutMs);

  // A clean disconnect (the broker drops the Last Will) and the end of the
  // network thread.
  void Stop();

  bool connected() const { return connected_.load(); }
  // Successful connects so far.
  uint64_t connects() const { return connects_.load(); }
  // Messages the library took for sending so far.
  uint64_t published() const { return sent_.load(std::memory_order_relaxed); }

 private:
  static void OnConnect(struct mosquitto*, void* self, int rc);
  static void OnDisconnect(struct mosquitto*, void* self, int rc);
  static void OnMessage(struct mosquitto*, void* self, const struct mosquitto_message* message);
  static void OnPublish(struct mosquitto*, void* self, int mid);
  static void OnLog(struct mosquitto*, void* self, int level, const char* text);
  void NetworkLoop(int rc, int savedErrno);
  void SayConnectFailure(int rc, int savedErrno);
  void SayOnce(const std::string& cause, const std::string& line);
  // Sleeps `seconds` unless Stop comes first; false then.
  bool SleepUnlessStopped(int seconds);

  struct mosquitto* mosq_ = nullptr;
  int qos_ = 1;
  bool started_ = false;
  std::vector<std::string> subscriptions_;
  MessageFn onMessage_;
  ConnectedFn onConnected_;
  std::atomic<bool> connected_{false};
  std::atomic<uint64_t> connects_{0};
  std::atomic<uint64_t> sent_{0};
  std::mutex mutex_;
  std::condition_variable published_;
  std::vector<int> acknowledged_;  // message ids seen by OnPublish, for PublishAndWait
  // The causes of failed connects said since the last connect (under mutex_):
  // each is said once, however often the connect is tried again.
  std::set<std::string> said_;
  BrokerConfig broker_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::condition_variable stopped_;  // wakes the back-off sleep at Stop (with mutex_)
  // The network thread's alone.
  bool answered_ = false;      // the broker answered the CONNECT of this connection
  int64_t connectedAtUs_ = 0;
  int shortLived_ = 0;         // connections in a row lost soon after they were made
  bool takenOver_ = false;     // backing off to reconnect_max: another client has our id
};

}  // namespace mqttgw
