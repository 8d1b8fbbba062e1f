// One station of a VPI of the gateway: a driver session of its own (its own
// work area, cold-started from the VPI's init file) and the thread that
// polls the station's gates in planned block reads, publishes what changed
// and carries out the writes queued for them. Each station of a VPI has such
// a worker, so a slow or dead station delays no other; every worker knows
// all gates of its VPI, and polls and writes those of its own station.
//
// What a gate or station is made of comes in two parts. The settings are
// fixed once Prepare returned, and any thread may read them (the broker's
// thread looks up /set topics in them). The live state (values, what was
// published and when) belongs to the VPI's thread alone once it started.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "driver_session.h"
#include "gate_ops.h"
#include "metrics.h"
#include "mqtt_client.h"
#include "payload.h"
#include "read_plan.h"
#include "result_words.h"

namespace mqttgw {

struct CycleStats {
  std::string vpi;
  std::string station;  // "0A"; empty for the figures of a whole VPI
  uint64_t cycles = 0;
  uint64_t missed = 0;  // poll slots that passed while a cycle still ran
  int64_t maxCycleUs = 0;
};

struct GateSettings {
  GateConfig cfg;
  kestatool::Gate gate;  // the fields the driver encoded at Prepare
  size_t station = 0;    // index into the VPI's stations
  bool bitsAsBool = false;  // a bit's value published as true/false
  std::string topic, setTopic, resultTopic;
};

struct GateLive {
  bool known = false;  // a value was read once
  kestatool::GateValue value;
  bool published = false;
  bool publishedGood = false;
  AnswerWords publishedWhy;
  kestatool::GateValue publishedValue;
  int64_t publishedAtUs = 0;
  std::string payload;  // the last one, published again after a reconnect
};

struct StationSettings {
  int32_t number = 0;
  std::string topic;
  std::vector<size_t> gates;
};

struct StationLive {
  bool down = false;
  bool announced = false;
  AnswerWords why;  // of the last failure
  int64_t retryAtUs = 0;
  std::string payload;
};

struct WriteRequest {
  size_t gate = 0;
  std::string text;  // kesta's syntax, for the encoder
  Json value;        // as written, for the answer
  Json id;           // a short scalar or null
  int64_t arrivedUs = 0;  // steady clock, for the queue's maximum age
};

// What became of a write handed to a worker.
enum class Queued { Yes, Full, Stopping };

class VpiWorker {
 public:
  VpiWorker(const VpiConfig& cfg, const Config& all, MqttClient* mqtt, std::atomic<uint64_t>* generation);

  // On the main thread, one VPI after the other: the driver reads the init
  // file from the current directory, which the session enters. False with
  // the reasons, one a line; `configError` tells a fault of the file (a
  // gate the driver refuses) from one of the driver or its init files.
  bool Prepare(const std::string& driverPath, int logLevel, bool checkOnly, const std::string& file,
               std::string* error, bool* configError);

  // From now on the worker polls and writes station `station` (an index of
  // stations()) alone, and plans its reads; before, every station.
  void OwnStation(size_t station);
  size_t stationCount() const { return stations_.size(); }
  // True when the gate belongs to a station this worker polls.
  bool Owns(size_t gate) const;

  const std::vector<GateSettings>& gates() const { return gates_; }
  const VpiConfig& config() const { return cfg_; }
  kestatool::DriverSession& session() { return session_; }

  void Start() { thread_ = std::thread([this] { Loop(); }); }
  bool started() const { return thread_.joinable() || joined_; }
  void RequestStop();
  void Wake();
  void Join();
  // EndVpi, after the thread ended.
  int32_t End();

  // Queued unless the station's queue is full or the worker stops; the
  // caller answers the refusals.
  Queued Enqueue(WriteRequest request);
  // After Join: every write still queued is answered as not carried out
  // with `reason`, and each station of the worker is published offline.
  void AnswerQueued(const std::string& reason);
  void MarkStopped(const std::string& reason);
  CycleStats stats() const;
  // Where the worker counts for the metrics, before it starts; both outlive it.
  void SetMetrics(StationMetrics* station, GatewayMetrics* gateway);

 private:
  bool LoadAndStart(const std::string& driverPath, std::string* error);
  void NoteInitStations();
  void CheckGates(const std::string& file, std::string* error, bool* configError);
  void GroupStations();

  void Loop();
  bool WaitForWork(int64_t next);
  void CountCycle(int64_t start, int64_t end, int64_t pollUs, int64_t* next);
  void Cycle();
  void ReadStation(size_t station);
  void TakeReads(size_t station, const std::vector<kestatool::PlannedRead>& reads);
  AnswerWords Why(const kestatool::Outcome& o);
  void SetStation(size_t station, bool down, const AnswerWords& why, int64_t now);
  void Update(size_t gate, bool good, const AnswerWords& why, int64_t now);
  void Republish();
  bool NextWrite(bool first, int64_t until, WriteRequest* w);
  void HandleWrites(int64_t until);
  void Write(const WriteRequest& w);
  void CountRequest(int32_t result, int64_t startUs);
  void CountWrite(std::atomic<uint64_t> GatewayMetrics::*counter);
  void Answer(const WriteRequest& w, int32_t result, const std::string& reason, const std::string& detail);

  // Fixed once Prepare returned.
  VpiConfig cfg_;
  MqttClient* mqtt_;
  std::atomic<uint64_t>* generation_;
  std::string prefix_;
  int64_t heartbeatUs_ = 0;
  std::vector<GateSettings> gates_;
  std::vector<StationSettings> stations_;
  std::vector<size_t> own_;  // the stations this worker polls
  int32_t maxGapWords_ = kestatool::kDefaultMaxGapWords;
  StationMetrics* metrics_ = nullptr;
  GatewayMetrics* gatewayMetrics_ = nullptr;
  std::set<int32_t> initStations_;  // the stations the init file defines
  size_t queueLimit_ = 100;
  int64_t maxAgeUs_ = 0;

  // The VPI's thread alone.
  uint64_t seenGeneration_ = 0;
  kestatool::DriverLog log_;
  kestatool::DriverSession session_;
  std::vector<GateLive> gateLive_;
  std::vector<StationLive> stationLive_;
  // A station's gates in the order of its plan's gate list, and the plan.
  std::vector<std::vector<kestatool::Gate>> planGates_;
  std::vector<kestatool::ReadPlan> plans_;

  std::thread thread_;
  bool joined_ = false;

  // Shared with the broker's thread and the main thread, under mutex_.
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::deque<WriteRequest> writes_;
  CycleStats stats_;
  // Set with stop_, read without the lock: the session asks it between the
  // requests of a read plan.
  std::atomic<bool> stopping_{false};
};

}  // namespace mqttgw
