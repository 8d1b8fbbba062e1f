// The gateway: one driver session and one thread per VPI (vpi_worker.h),
// which polls its gates, publishes what changed, and carries out the writes
// that arrive for its gates; one broker connection shared by all of them.
//
// Topics, below the prefix P:
//   P/status                      "online" (retained); "offline" by the Last Will or a clean stop
//   P/<gate topic>                {"value":..,"type":..,"ts":..,"quality":"good"|"bad"[,"reason":..]}, retained
//   P/<gate topic>/set            a value to write, kesta's syntax or {"value":..,"id":..}
//   P/<gate topic>/result         {"ok":..,"result":..,"reason":..,"value":..,"ts":..[,"id":..]}
//   P/<vpi name>/station/<XX>     {"station":"XX","state":"online"|"offline",..}, retained
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config.h"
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

  // Ends the VPI threads (each finishes its request), ends every VPI with
  // EndVpi, marks the gateway offline and disconnects.
  void Stop();

  std::vector<CycleStats> Stats() const;

 private:
  void OnMessage(const std::string& topic, const std::string& payload, bool retained);
  void OnConnected();
  // The write a /set message asks for, queued with its VPI, or its refusal
  // published at once.
  void TakeWrite(VpiWorker& worker, size_t gate, const std::string& payload, bool retained);

  Config config_;
  std::vector<std::unique_ptr<VpiWorker>> workers_;
  MqttClient mqtt_;
  std::atomic<uint64_t> generation_{0};
  bool running_ = false;
  std::vector<CycleStats> stopped_;  // the figures of the VPIs after Stop
};

}  // namespace mqttgw
