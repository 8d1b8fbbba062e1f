#include "mqtt_client.h"

#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "clock.h"

namespace mqttgw {
namespace {

// libmosquitto's global set-up, once for the process.
struct LibraryInit {
  LibraryInit() { mosquitto_lib_init(); }
};

void EnsureLibrary() { static LibraryInit init; }

// A connection lost within this long after the broker accepted it, twice
// in a row, looks like another client taking the session over.
constexpr int64_t kShortLivedUs = 10 * 1000 * 1000;
constexpr int kTakeoversBeforeBackOff = 2;
constexpr int64_t kStopFlushUs = 2 * 1000 * 1000;
// The library's own error lines differ in their details at most a little;
// beyond this many different ones until a connect, the rest are not said.
constexpr size_t kMostCausesSaid = 64;

}  // namespace

MqttClient::MqttClient() = default;

MqttClient::~MqttClient() {
  Stop();
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
}

bool MqttClient::Start(const BrokerConfig& broker, const std::string& willTopic,
                       std::vector<std::string> subscriptions, MessageFn onMessage, ConnectedFn onConnected,
                       std::string* error) {
  EnsureLibrary();
  qos_ = broker.qos;
  subscriptions_ = std::move(subscriptions);
  onMessage_ = std::move(onMessage);
  onConnected_ = std::move(onConnected);
  broker_ = broker;
  mosq_ = mosquitto_new(broker.clientId.c_str(), true, this);
  if (mosq_ == nullptr) {
    *error = "cannot make an MQTT client";
    return false;
  }
  auto refused = [error](const char* what, int rc) {
    *error = std::string(what) + ": " + mosquitto_strerror(rc);
    return false;
  };
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
  if (!broker.username.empty()) {
    const int rc = mosquitto_username_pw_set(mosq_, broker.username.c_str(),
                                             broker.password.empty() ? nullptr : broker.password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) return refused("username", rc);
  }
  if (broker.tls) {
    auto opt = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
    const int rc = mosquitto_tls_set(mosq_, opt(broker.caFile), opt(broker.caPath), opt(broker.certFile),
                                     opt(broker.keyFile), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) return refused("TLS files", rc);
  }
  static const char kOffline[] = "offline";
  int rc = mosquitto_will_set(mosq_, willTopic.c_str(), sizeof kOffline - 1, kOffline, qos_, true);
  if (rc != MOSQ_ERR_SUCCESS) return refused("last will", rc);
  mosquitto_connect_callback_set(mosq_, &MqttClient::OnConnect);
  mosquitto_disconnect_callback_set(mosq_, &MqttClient::OnDisconnect);
  mosquitto_message_callback_set(mosq_, &MqttClient::OnMessage);
  mosquitto_publish_callback_set(mosq_, &MqttClient::OnPublish);
  mosquitto_log_callback_set(mosq_, &MqttClient::OnLog);
  mosquitto_threaded_set(mosq_, true);
  // A broker that is not up yet is not an error: the network thread keeps
  // trying. Only settings the library refuses are.
  errno = 0;
  rc = mosquitto_connect_async(mosq_, broker.host.c_str(), broker.port, broker.keepaliveS);
  const int savedErrno = errno;
  if (rc == MOSQ_ERR_INVAL) return refused("broker address", rc);
  stopping_ = false;
  thread_ = std::thread([this, rc, savedErrno] { NetworkLoop(rc, savedErrno); });
  started_ = true;
  return true;
}

// The library's loop while connected; after each failure the reason once,
// the back-off (doubling from reconnect_min to reconnect_max; reconnect_max
// while another client takes our session), and a new connect.
void MqttClient::NetworkLoop(int rc, int savedErrno) {
  int delayS = broker_.reconnectMinS;
  while (!stopping_) {
    answered_ = false;
    int64_t giveUpAtUs = 0;  // at a stop, a broker that takes no disconnect is left after a while
    while (rc == MOSQ_ERR_SUCCESS) {
      rc = mosquitto_loop(mosq_, 100, 1);
      savedErrno = errno;
      if (!stopping_) continue;
      if (giveUpAtUs == 0) giveUpAtUs = NowUs() + kStopFlushUs;
      if (NowUs() > giveUpAtUs) break;
    }
    if (stopping_) break;
    if (answered_) delayS = broker_.reconnectMinS;  // it was up: start the back-off anew
    SayConnectFailure(rc, savedErrno);
    if (!SleepUnlessStopped(takenOver_ ? broker_.reconnectMaxS : delayS)) break;
    delayS = std::min(delayS * 2, broker_.reconnectMaxS);
    errno = 0;
    rc = mosquitto_reconnect_async(mosq_);
    savedErrno = errno;
  }
}

void MqttClient::SayConnectFailure(int rc, int savedErrno) {
  if (answered_) return;  // a lost connection: OnDisconnect said so
  const std::string at = " (" + broker_.url + ")";
  if (rc == MOSQ_ERR_ERRNO || rc == MOSQ_ERR_NO_CONN) {
    const std::string why = savedErrno != 0 ? std::strerror(savedErrno) : mosquitto_strerror(rc);
    SayOnce("reach:" + why, "cannot reach the broker" + at + ": " + why + "; trying again");
  } else if (rc == MOSQ_ERR_TLS) {
    SayOnce("tls", std::string("the TLS handshake with the broker failed") + at +
                       ": its certificate did not verify, or (likely, when nothing else is said) the port "
                       "speaks plain MQTT: try mqtt://");
  } else if (rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_PROTOCOL) {
    SayOnce("closed", "the broker closed the connection before it answered" + at +
                          (broker_.tls ? std::string(": it may not speak TLS on this port")
                                       : std::string(": likely a TLS port reached with mqtt:// (try mqtts://)")));
  } else if (rc != MOSQ_ERR_CONN_REFUSED) {  // a refusal was said by OnConnect
    SayOnce(std::string("rc:") + mosquitto_strerror(rc),
            "broker connection" + at + ": " + mosquitto_strerror(rc));
  }
}

void MqttClient::SayOnce(const std::string& cause, const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!said_.insert(cause).second) return;
  std::fprintf(stderr, "kesta-mqtt: %s\n", line.c_str());
}

bool MqttClient::SleepUnlessStopped(int seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  stopped_.wait_for(lock, std::chrono::seconds(seconds), [this] { return stopping_.load(); });
  return !stopping_;
}

void MqttClient::OnConnect(struct mosquitto* mosq, void* self, int rc) {
  auto* c = static_cast<MqttClient*>(self);
  if (rc != 0) {
    // The library tries again after its delay; said once per reason.
    const std::string why = mosquitto_connack_string(rc);
    std::lock_guard<std::mutex> lock(c->mutex_);
    if (c->said_.insert("refused:" + why).second) {
      std::fprintf(stderr, "kesta-mqtt: the broker refused the connection: %s\n", why.c_str());
    }
    return;
  }
  {
    std::lock_guard<std::mutex> lock(c->mutex_);
    c->said_.clear();
  }
  c->answered_ = true;
  c->connectedAtUs_ = NowUs();
  std::fprintf(stderr, "kesta-mqtt: connected to the broker\n");
  // Subscriptions first, so a /set sent right after our values appear is
  // not lost; at most 100 topics a request.
  for (size_t i = 0; i < c->subscriptions_.size(); i += 100) {
    std::vector<char*> topics;
    for (size_t k = i; k < std::min(i + 100, c->subscriptions_.size()); ++k) {
      topics.push_back(c->subscriptions_[k].data());
    }
    mosquitto_subscribe_multiple(mosq, nullptr, static_cast<int>(topics.size()), topics.data(), c->qos_, 0,
                                 nullptr);
  }
  c->connected_ = true;
  ++c->connects_;
  if (c->onConnected_) c->onConnected_();
}

void MqttClient::OnDisconnect(struct mosquitto*, void* self, int rc) {
  auto* c = static_cast<MqttClient*>(self);
  const bool was = c->connected_.exchange(false);
  // 0 is our own disconnect at the stop.
  if (!was || rc == 0) return;
  std::fprintf(stderr, "kesta-mqtt: lost the broker connection; connecting again\n");
  c->shortLived_ = NowUs() - c->connectedAtUs_ < kShortLivedUs ? c->shortLived_ + 1 : 0;
  if (c->shortLived_ < kTakeoversBeforeBackOff || c->takenOver_) return;
  // The broker drops a session when another client connects with its id;
  // two gateways with one id would knock each other off for ever.
  c->takenOver_ = true;
  std::fprintf(stderr,
               "kesta-mqtt: the broker dropped the connection %d times right after it was made: likely "
               "another client uses the client_id '%s' and takes the session over; give each gateway its "
               "own client_id. Waiting reconnect_max (%d s) between tries from now on\n",
               c->shortLived_, c->broker_.clientId.c_str(), c->broker_.reconnectMaxS);
}

void MqttClient::OnLog(struct mosquitto*, void* self, int level, const char* text) {
  auto* c = static_cast<MqttClient*>(self);
  if ((level & MOSQ_LOG_ERR) == 0 || text == nullptr) return;
  // TLS and socket failures while connecting, once each until a connect.
  std::lock_guard<std::mutex> lock(c->mutex_);
  if (c->said_.size() >= kMostCausesSaid || !c->said_.insert(std::string("log:") + text).second) return;
  std::fprintf(stderr, "kesta-mqtt: broker connection: %s\n", text);
}

void MqttClient::OnMessage(struct mosquitto*, void* self, const struct mosquitto_message* message) {
  auto* c = static_cast<MqttClient*>(self);
  if (!c->onMessage_ || message->topic == nullptr) return;
  const std::string_view payload(
      message->payload == nullptr ? "" : static_cast<const char*>(message->payload),
      message->payload == nullptr ? 0 : static_cast<size_t>(message->payloadlen));
  c->onMessage_(message->topic, payload, message->retain);
}

void MqttClient::OnPublish(struct mosquitto*, void* self, int mid) {
  auto* c = static_cast<MqttClient*>(self);
  std::lock_guard<std::mutex> lock(c->mutex_);
  if (c->acknowledged_.size() > 1024) c->acknowledged_.erase(c->acknowledged_.begin(), c->acknowledged_.begin() + 512);
  c->acknowledged_.push_back(mid);
  c->published_.notify_all();
}

bool MqttClient::Publish(const std::string& topic, const std::string& payload, bool retain) {
  if (mosq_ == nullptr || !connected_) return false;
  const int rc = mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                   payload.data(), qos_, retain);
  if (rc != MOSQ_ERR_SUCCESS) return false;
  sent_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bool MqttClient::PublishAndWait(const std::string& topic, const std::string& payload, bool retain,
                                int timeoutMs) {
  if (mosq_ == nullptr || !connected_) return false;
  int mid = 0;
  const int rc = mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                                   qos_, retain);
  if (rc != MOSQ_ERR_SUCCESS) return false;
  sent_.fetch_add(1, std::memory_order_relaxed);
  // An acknowledgement that came before the wait is in the list already.
  std::unique_lock<std::mutex> lock(mutex_);
  return published_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    return std::find(acknowledged_.begin(), acknowledged_.end(), mid) != acknowledged_.end();
  });
}

void MqttClient::Stop() {
  if (!started_) return;
  started_ = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    stopped_.notify_all();
  }
  // The network thread sends what is queued and the disconnect, and ends
  // once the connection is closed (or at once when there is none).
  mosquitto_disconnect(mosq_);
  thread_.join();
  connected_ = false;
}

}  // namespace mqttgw
