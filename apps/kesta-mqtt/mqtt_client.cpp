#include "mqtt_client.h"

#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace mqttgw {
namespace {

// libmosquitto's global set-up, once for the process.
struct LibraryInit {
  LibraryInit() { mosquitto_lib_init(); }
};

void EnsureLibrary() { static LibraryInit init; }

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
  rc = mosquitto_reconnect_delay_set(mosq_, static_cast<unsigned>(broker.reconnectMinS),
                                     static_cast<unsigned>(broker.reconnectMaxS), true);
  if (rc != MOSQ_ERR_SUCCESS) return refused("reconnect delay", rc);
  // A broker that is not up yet is not an error: the network thread keeps
  // trying. Only settings the library refuses are.
  rc = mosquitto_connect_async(mosq_, broker.host.c_str(), broker.port, broker.keepaliveS);
  if (rc == MOSQ_ERR_INVAL) return refused("broker address", rc);
  rc = mosquitto_loop_start(mosq_);
  if (rc != MOSQ_ERR_SUCCESS) return refused("network thread", rc);
  started_ = true;
  return true;
}

void MqttClient::OnConnect(struct mosquitto* mosq, void* self, int rc) {
  auto* c = static_cast<MqttClient*>(self);
  if (rc != 0) {
    // The library tries again after its delay; said once per reason.
    const std::string why = mosquitto_connack_string(rc);
    std::lock_guard<std::mutex> lock(c->mutex_);
    if (why != c->lastError_) {
      std::fprintf(stderr, "kesta-mqtt: the broker refused the connection: %s\n", why.c_str());
      c->lastError_ = why;
    }
    return;
  }
  {
    std::lock_guard<std::mutex> lock(c->mutex_);
    c->lastError_.clear();
  }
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
  if (was && rc != 0) std::fprintf(stderr, "kesta-mqtt: lost the broker connection; connecting again\n");
}

void MqttClient::OnLog(struct mosquitto*, void* self, int level, const char* text) {
  auto* c = static_cast<MqttClient*>(self);
  if ((level & MOSQ_LOG_ERR) == 0 || text == nullptr) return;
  // TLS and socket failures while connecting, once each until a connect.
  std::lock_guard<std::mutex> lock(c->mutex_);
  if (c->lastError_ == text) return;
  c->lastError_ = text;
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
  return rc == MOSQ_ERR_SUCCESS;
}

bool MqttClient::PublishAndWait(const std::string& topic, const std::string& payload, bool retain,
                                int timeoutMs) {
  if (mosq_ == nullptr || !connected_) return false;
  int mid = 0;
  const int rc = mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                                   qos_, retain);
  if (rc != MOSQ_ERR_SUCCESS) return false;
  // An acknowledgement that came before the wait is in the list already.
  std::unique_lock<std::mutex> lock(mutex_);
  return published_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    return std::find(acknowledged_.begin(), acknowledged_.end(), mid) != acknowledged_.end();
  });
}

void MqttClient::Stop() {
  if (!started_) return;
  started_ = false;
  mosquitto_disconnect(mosq_);
  // The network thread ends after the disconnect has gone out.
  mosquitto_loop_stop(mosq_, false);
  connected_ = false;
}

}  // namespace mqttgw
