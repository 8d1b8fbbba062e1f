// The gateway's configuration file (TOML): the broker, the gateway's own
// settings, and one or more VPIs, each with its init directory, poll
// interval and gate list. Every value is checked here; a bad one is
// reported as "file:line: what is wrong".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mqttgw {

struct BrokerConfig {
  std::string url;  // as written, for messages
  bool tls = false;
  std::string host;
  int port = 1883;
  // Default "kesta-mqtt-<host name>": two gateways with one id would take
  // the broker session from each other for ever.
  std::string clientId;
  std::string username;
  std::string password;
  std::string caFile;    // TLS: the broker's CA (or caPath)
  std::string caPath;
  std::string certFile;  // TLS: our certificate and key, when the broker asks for one
  std::string keyFile;
  int keepaliveS = 30;
  int qos = 1;
  int reconnectMinS = 1;  // back-off after a lost connection, doubling up to the max
  int reconnectMaxS = 30;
};

struct GateConfig {
  std::string address;
  std::optional<int32_t> gateType;  // none: follows from the address
  // type = "bool": a bit published as true/false; any other type: as 1/0;
  // none: the gateway's `bits`.
  std::optional<bool> bitsAsBool;
  std::string topic;                // below the prefix
  bool writable = false;
  double deadband = 0;  // numbers: publish when the change exceeds it
  int line = 0;
};

struct VpiConfig {
  std::string name;       // topic segment of its station statuses
  uint32_t number = 1;    // the VPI number the driver is called with
  std::string directory;  // absolute: holds the init file
  int pollMs = 1000;
  int heartbeatMs = 0;    // 0: the gateway's
  int timeoutMs = 0;      // the driver's cold-start timeout; 0: its default
  int retryMs = 2000;     // a station that failed is tried again after this
  std::vector<GateConfig> gates;
  int line = 0;
};

// The metrics endpoint: off unless `listen` is given.
struct MetricsConfig {
  std::string listen;  // as written, for messages
  std::string host;    // numeric
  int port = 0;        // 0: any free one
  int line = 0;
};

struct Config {
  std::string path;  // the file, for messages
  BrokerConfig broker;
  std::string topicPrefix;  // default "kesta/<client id>"
  int heartbeatMs = 60000;
  // Gates of a station whose gap is at most this many words share a fetch;
  // -1: a fetch for every gate.
  int maxGapWords = 32;
  std::string stationMap;   // absolute; empty: the environment's or the first VPI's
  std::string driverPath;   // absolute; empty: beside the program
  std::string logLevel = "error";
  bool bitsAsBool = false;  // bits = "bool": every bit as true/false rather than 1/0
  // Untrusted writes: the largest /set message taken, and each station's
  // queue of writes: how many may wait and how long one may wait.
  int maxPayloadBytes = 65536;
  int writeQueueLimit = 100;
  int writeMaxAgeMs = 10000;
  std::vector<VpiConfig> vpis;
  MetricsConfig metrics;
};

// Reads and checks `path`. Relative paths in the file are taken from the
// file's own directory. False with "file:line: reason" lines in `error`.
bool LoadConfig(const std::string& path, Config* out, std::string* error);

// The same from text, `path` naming it in messages and giving the base of
// relative paths.
bool ParseConfig(const std::string& text, const std::string& path, Config* out, std::string* error);

// A topic or topic part that MQTT accepts for publishing: not empty, no
// wildcard, no NUL, at most 65535 bytes. False with a reason.
bool CheckTopic(const std::string& topic, std::string* reason);

}  // namespace mqttgw
