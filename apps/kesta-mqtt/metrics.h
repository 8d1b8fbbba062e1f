// The gateway's figures for Prometheus: per station its requests and their
// durations, its connection state and its cycles; per gateway the broker
// connection, the messages published and the writes. The VPI threads count
// into atomics without a lock; the metrics server's thread reads them when
// it is scraped and renders the text format (version 0.0.4).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "read_plan.h"

namespace mqttgw {

// Upper bounds of the request duration buckets, 1 ms to 10 s.
inline constexpr std::array<int64_t, 13> kRequestBucketUs = {
    1000, 2500, 5000, 10000, 25000, 50000, 100000, 250000, 500000, 1000000, 2500000, 5000000, 10000000};

// Written by one thread, read by any. Buckets are counted one by one (the
// last one past every bound) and summed up when rendered, so the rendered
// buckets always rise.
struct DurationHistogram {
  std::array<std::atomic<uint64_t>, kRequestBucketUs.size() + 1> buckets{};
  std::atomic<int64_t> sumUs{0};

  void Observe(int64_t us);
};

// One station of one VPI, counted by the worker that polls it.
struct StationMetrics {
  std::string vpi;      // fixed before the worker starts
  std::string station;  // "0A"
  std::array<std::atomic<uint64_t>, 3> requests{};  // by the driver's result 0, 1, 2
  DurationHistogram requestDuration;
  std::atomic<int> connected{0};  // 1 while the station answers; 0 before its first read
  std::atomic<int64_t> lastCycleUs{0};
  std::atomic<uint64_t> cycles{0};
  std::atomic<uint64_t> missed{0};
  std::atomic<int64_t> aliveAtUs{0};  // the worker's last time round its loop

  // A request to the station and how long it took; results other than
  // 0, 1 and 2 count as 2 (the communication failed).
  void CountRequest(int32_t result, int64_t us);
};

struct GatewayMetrics {
  std::string gateway;                  // the client id, the label of every sample
  std::deque<StationMetrics> stations;  // a deque: the workers hold pointers into it
  std::atomic<int64_t> writesQueued{0};
  std::atomic<uint64_t> writesAnswered{0};  // carried out and answered with the driver's result
  std::atomic<uint64_t> writesRefused{0};   // answered without a write: not writable, a bad value, retained
};

// What the gateway is, beside its counters, at the moment of a scrape.
struct GatewayState {
  bool brokerConnected = false;
  uint64_t published = 0;
};

// The text format, every family with its HELP and TYPE lines.
std::string RenderMetrics(const GatewayMetrics& m, const GatewayState& state);

// Empty while the broker is connected and every worker came round its loop
// within `quietUs`; else why not, one reason a line.
std::string HealthProblem(const GatewayMetrics& m, const GatewayState& state, int64_t nowUs, int64_t quietUs);

// Counts the requests of a planned read from its progress calls: the gates
// each request marked done give its result, the time since the last one
// its duration. A station status gate needs no request and counts none.
class PlannedRequestCounter {
 public:
  PlannedRequestCounter(StationMetrics* metrics, const std::vector<kestatool::Gate>& gates, int64_t startUs);
  void AfterRequest(const std::vector<kestatool::PlannedRead>& reads, int64_t nowUs);

 private:
  StationMetrics* metrics_;
  const std::vector<kestatool::Gate>& gates_;
  std::vector<bool> seen_;
  int64_t lastUs_;
};

// "HOST:PORT" or "[V6]:PORT" with a numeric address and a port of 0 to
// 65535 (0: any free one). False with a reason.
bool ParseListenAddress(const std::string& text, std::string* host, int* port, std::string* reason);

}  // namespace mqttgw
