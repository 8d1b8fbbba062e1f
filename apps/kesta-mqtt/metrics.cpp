#include "metrics.h"

#include <arpa/inet.h>

#include <cstdio>

namespace mqttgw {
namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// A label value with backslash, double quote and line feed escaped.
std::string Escaped(const std::string& value) {
  std::string out;
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Seconds(int64_t us) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f", static_cast<double>(us) / 1e6);
  return text;
}

void Family(std::string* out, const char* name, const char* type, const char* help) {
  *out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

void Sample(std::string* out, const std::string& name, const std::string& labels, const std::string& value) {
  *out += name + "{" + labels + "} " + value + "\n";
}

std::string StationLabels(const GatewayMetrics& m, const StationMetrics& s) {
  return "gateway=\"" + Escaped(m.gateway) + "\",vpi=\"" + Escaped(s.vpi) + "\",station=\"" + Escaped(s.station) +
         "\"";
}

void RenderRequests(std::string* out, const GatewayMetrics& m) {
  Family(out, "kesta_mqtt_requests_total", "counter", "Requests to the station by the driver's result.");
  for (const StationMetrics& s : m.stations) {
    for (size_t r = 0; r < s.requests.size(); ++r) {
      Sample(out, "kesta_mqtt_requests_total", StationLabels(m, s) + ",result=\"" + std::to_string(r) + "\"",
             std::to_string(s.requests[r].load(kRelaxed)));
    }
  }
  const std::string name = "kesta_mqtt_request_duration_seconds";
  Family(out, name.c_str(), "histogram", "Time from a request to the station to its answer.");
  for (const StationMetrics& s : m.stations) {
    const std::string labels = StationLabels(m, s);
    uint64_t total = 0;
    for (size_t b = 0; b < kRequestBucketUs.size(); ++b) {
      total += s.requestDuration.buckets[b].load(kRelaxed);
      Sample(out, name + "_bucket", labels + ",le=\"" + Seconds(kRequestBucketUs[b]) + "\"", std::to_string(total));
    }
    total += s.requestDuration.buckets.back().load(kRelaxed);
    Sample(out, name + "_bucket", labels + ",le=\"+Inf\"", std::to_string(total));
    Sample(out, name + "_sum", labels, Seconds(s.requestDuration.sumUs.load(kRelaxed)));
    Sample(out, name + "_count", labels, std::to_string(total));
  }
}

void RenderStations(std::string* out, const GatewayMetrics& m) {
  Family(out, "kesta_mqtt_station_connected", "gauge", "1 while the station answers, 0 while it is offline.");
  for (const StationMetrics& s : m.stations) {
    Sample(out, "kesta_mqtt_station_connected", StationLabels(m, s), std::to_string(s.connected.load(kRelaxed)));
  }
  Family(out, "kesta_mqtt_cycle_seconds", "gauge", "How long the station's last poll cycle took.");
  for (const StationMetrics& s : m.stations) {
    Sample(out, "kesta_mqtt_cycle_seconds", StationLabels(m, s), Seconds(s.lastCycleUs.load(kRelaxed)));
  }
  Family(out, "kesta_mqtt_cycles_total", "counter", "Poll cycles run.");
  for (const StationMetrics& s : m.stations) {
    Sample(out, "kesta_mqtt_cycles_total", StationLabels(m, s), std::to_string(s.cycles.load(kRelaxed)));
  }
  Family(out, "kesta_mqtt_missed_cycles_total", "counter", "Poll slots that passed while a cycle still ran.");
  for (const StationMetrics& s : m.stations) {
    Sample(out, "kesta_mqtt_missed_cycles_total", StationLabels(m, s), std::to_string(s.missed.load(kRelaxed)));
  }
}

void RenderGateway(std::string* out, const GatewayMetrics& m, const GatewayState& state) {
  const std::string labels = "gateway=\"" + Escaped(m.gateway) + "\"";
  Family(out, "kesta_mqtt_broker_connected", "gauge", "1 while the gateway is connected to the broker.");
  Sample(out, "kesta_mqtt_broker_connected", labels, state.brokerConnected ? "1" : "0");
  Family(out, "kesta_mqtt_messages_published_total", "counter", "Messages handed to the broker connection.");
  Sample(out, "kesta_mqtt_messages_published_total", labels, std::to_string(state.published));
  Family(out, "kesta_mqtt_writes_queued", "gauge", "Writes waiting for their station's worker.");
  Sample(out, "kesta_mqtt_writes_queued", labels, std::to_string(m.writesQueued.load(kRelaxed)));
  Family(out, "kesta_mqtt_writes_answered_total", "counter", "Writes carried out and answered with the driver's result.");
  Sample(out, "kesta_mqtt_writes_answered_total", labels, std::to_string(m.writesAnswered.load(kRelaxed)));
  Family(out, "kesta_mqtt_writes_refused_total", "counter", "Writes refused without reaching the controller.");
  Sample(out, "kesta_mqtt_writes_refused_total", labels, std::to_string(m.writesRefused.load(kRelaxed)));
}

}  // namespace

void DurationHistogram::Observe(int64_t us) {
  size_t b = 0;
  while (b < kRequestBucketUs.size() && us > kRequestBucketUs[b]) ++b;
  buckets[b].fetch_add(1, kRelaxed);
  sumUs.fetch_add(us < 0 ? 0 : us, kRelaxed);
}

void StationMetrics::CountRequest(int32_t result, int64_t us) {
  requests[result == 0 || result == 1 ? static_cast<size_t>(result) : 2].fetch_add(1, kRelaxed);
  requestDuration.Observe(us);
}

std::string RenderMetrics(const GatewayMetrics& m, const GatewayState& state) {
  std::string out;
  RenderGateway(&out, m, state);
  RenderStations(&out, m);
  RenderRequests(&out, m);
  return out;
}

std::string HealthProblem(const GatewayMetrics& m, const GatewayState& state, int64_t nowUs, int64_t quietUs) {
  std::string why;
  if (!state.brokerConnected) why += "the broker is not connected\n";
  for (const StationMetrics& s : m.stations) {
    const int64_t quiet = nowUs - s.aliveAtUs.load(kRelaxed);
    if (quiet <= quietUs) continue;
    why += "VPI " + s.vpi + " station " + s.station + ": its worker has not come round for " + Seconds(quiet) +
           " s\n";
  }
  return why;
}

PlannedRequestCounter::PlannedRequestCounter(StationMetrics* metrics, const std::vector<kestatool::Gate>& gates,
                                             int64_t startUs)
    : metrics_(metrics), gates_(gates), seen_(gates.size(), false), lastUs_(startUs) {}

void PlannedRequestCounter::AfterRequest(const std::vector<kestatool::PlannedRead>& reads, int64_t nowUs) {
  const kestatool::PlannedRead* first = nullptr;
  bool request = false;
  for (size_t i = 0; i < reads.size() && i < seen_.size(); ++i) {
    if (!reads[i].done || seen_[i]) continue;
    seen_[i] = true;
    if (first == nullptr) first = &reads[i];
    request = request || gates_[i].fields.kind != kestatool::kKindStatus;
  }
  if (metrics_ != nullptr && first != nullptr && request) metrics_->CountRequest(first->outcome.result, nowUs - lastUs_);
  lastUs_ = nowUs;
}

bool ParseListenAddress(const std::string& text, std::string* host, int* port, std::string* reason) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) {
    *reason = "'listen' must be HOST:PORT (a numeric address, [V6] in brackets)";
    return false;
  }
  std::string h = text.substr(0, colon);
  const bool v6 = h.size() >= 2 && h.front() == '[' && h.back() == ']';
  if (v6) h = h.substr(1, h.size() - 2);
  unsigned char buffer[16];
  if (inet_pton(v6 ? AF_INET6 : AF_INET, h.c_str(), buffer) != 1) {
    *reason = "'listen' needs a numeric address (127.0.0.1, 0.0.0.0, [::1]), not '" + h + "'";
    return false;
  }
  int p = 0;
  for (size_t i = colon + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9' || p > 65535) p = 65536;
    if (p <= 65535) p = p * 10 + (c - '0');
  }
  if (p > 65535) {
    *reason = "the metrics port must be 0 to 65535";
    return false;
  }
  *host = h;
  *port = p;
  return true;
}

}  // namespace mqttgw
