// The gateway's configuration file. Whatever the file holds, the parser
// returns: a refusal names the file and a line for every fault, and a file
// taken has at least one VPI, each with gates that have an address and a
// topic MQTT accepts, and settings in their ranges.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "config.h"

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  mqttgw::Config config;
  std::string error;
  if (!mqttgw::ParseConfig(text, "/etc/gw.toml", &config, &error)) {
    Check(!error.empty());
    // Every line: "/etc/gw.toml:N: reason" with N at least 1.
    size_t start = 0;
    while (start < error.size()) {
      size_t end = error.find('\n', start);
      if (end == std::string::npos) end = error.size();
      const std::string line = error.substr(start, end - start);
      Check(line.rfind("/etc/gw.toml:", 0) == 0);
      const char* p = line.c_str() + 13;
      char* after = nullptr;
      const long number = std::strtol(p, &after, 10);
      Check(after != p && number >= 1 && *after == ':');
      start = end + 1;
    }
    return 0;
  }
  Check(!config.vpis.empty());
  Check(!config.broker.host.empty() && config.broker.port >= 1 && config.broker.port <= 65535);
  Check(config.broker.qos >= 0 && config.broker.qos <= 2);
  std::string reason;
  Check(mqttgw::CheckTopic(config.topicPrefix, &reason));
  std::set<uint32_t> numbers;
  std::set<std::string> topics;
  for (const mqttgw::VpiConfig& v : config.vpis) {
    Check(v.number >= 1 && v.number <= 99 && numbers.insert(v.number).second);
    Check(v.pollMs >= 10 && !v.directory.empty() && v.directory[0] == '/');
    Check(!v.gates.empty());
    for (const mqttgw::GateConfig& g : v.gates) {
      Check(!g.address.empty() && g.deadband >= 0 && g.line >= 1);
      Check(mqttgw::CheckTopic(g.topic, &reason) && topics.insert(g.topic).second);
      Check(!g.gateType || (*g.gateType >= 0 && *g.gateType <= 7));
    }
  }
  return 0;
}
