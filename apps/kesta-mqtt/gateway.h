// The gateway: for each station of each VPI a driver session of its own and
// a thread (vpi_worker.h), which polls the station's gates, publishes what
// changed, and carries out the writes that arrive for them; one broker
// connection shared by all of them.
//
// Topics, below the prefix P:
//   P/status                      "online" (retained); "offline" by the Last Will or a clean stop
//   P/<gate topic>                {"value":..,"type":..,"ts":..,"quality":"good"|"bad"[,"reason":..]}, retained
//   P/<gate topic>/set            a value to write, kesta's syntax or {"value":..,"id":..}
//   P/<gate topic>/result         {"ok":..,"result":..,"reason":..,"value":..,"ts":..[,"id":..][,"detail":..]}
//   P/<vpi name>/station/<XX>     {"station":"XX","state":"online"|"offline",..}, retained; offline
//                                 with the reason "gateway stopped" at a clean stop
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "metrics.h"
#include "mqtt_client.h"
#include "vpi_worker.h"

namespace mqttgw {

class Gateway {
 public:
  Gateway();
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Loads the driver for every VPI, checks every gate with it and
  // cold-starts the VPIs. With `checkOnly` nothing is started. False with
  // the reasons, one a line; `configError` tells a fault of the file (a gate
  // the driver refuses) from one of the driver or its init files.
  bool Prepare(const Config& config, const std::string& driverPath, bool checkOnly, std::string* error,
               bool* configError);

  // Connects to the broker and starts the VPI threads.
  bool Run(std::string* error);

  // Ends the VPI threads (no write starts any more, each finishes the
  // request in flight), answers every queued write as not carried out, ends
  // every VPI with EndVpi, marks the stations and the gateway offline and
  // disconnects.
  void Stop();

  // Each VPI's figures, those of its slowest station.
  std::vector<CycleStats> Stats() const;

  // For the metrics server's thread: the text format of every figure, and
  // why the gateway is not healthy (empty while it is).
  std::string MetricsText() const;
  std::string HealthProblem() const;

 private:
  bool PrepareVpi(size_t vpi, const std::string& driverPath, int logLevel, bool checkOnly, std::string* error,
                  bool* configError);
  void EndVpis();
  void OnMessage(const std::string& topic, std::string_view payload, bool retained);
  void OnConnected();
  // The write a /set message asks for, queued with its VPI, or its refusal
  // published at once.
  void TakeWrite(VpiWorker& worker, size_t gate, std::string_view payload, bool retained);
  void SayRetainedOnce(const std::string& topic);

  Config config_;
  std::vector<std::unique_ptr<VpiWorker>> workers_;
  std::vector<size_t> vpiOf_;  // each worker's VPI, an index of config_.vpis
  // A /set topic's worker and gate, fixed once Prepare returned.
  std::map<std::string, std::pair<VpiWorker*, size_t>> routes_;
  MqttClient mqtt_;
  std::atomic<uint64_t> generation_{0};
  bool running_ = false;
  GatewayMetrics metrics_;  // a station's figures for each worker, kept after Stop
  std::vector<CycleStats> stopped_;  // the figures of the VPIs after Stop
  std::set<std::string> retainedSaid_;  // /set topics whose retained write was logged (network thread)
};

}  // namespace mqttgw
