#include "vpi_worker.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <algorithm>
#include <map>

#include "clock.h"
#include "gate_value.h"
#include "result_words.h"
#include "service_notify.h"
#include "status_words.h"

namespace mqttgw {

namespace {

std::string StationName(int32_t station) {
  char text[8];
  std::snprintf(text, sizeof text, "%02X", static_cast<unsigned>(station) & 0xFF);
  return text;
}

// Names the VPI's log as the one the driver's lines of this thread go to,
// for as long as it lives.
class ThreadLog {
 public:
  explicit ThreadLog(kestatool::DriverLog* log) { kestatool::SetThreadLog(log); }
  ~ThreadLog() { kestatool::SetThreadLog(nullptr); }
  ThreadLog(const ThreadLog&) = delete;
  ThreadLog& operator=(const ThreadLog&) = delete;
};

}  // namespace

VpiWorker::VpiWorker(const VpiConfig& cfg, const Config& all, MqttClient* mqtt, std::atomic<uint64_t>* generation)
    : cfg_(cfg), mqtt_(mqtt), generation_(generation), session_(&log_) {
  heartbeatUs_ = int64_t{cfg.heartbeatMs > 0 ? cfg.heartbeatMs : all.heartbeatMs} * 1000;
  stats_.vpi = cfg.name;
  for (const GateConfig& g : cfg.gates) {
    GateSettings s;
    s.cfg = g;
    s.gate.address = g.address;
    s.gate.typeGiven = g.gateType.has_value();
    s.gate.gateType = g.gateType.value_or(kestatool::kTypeWord);
    s.bitsAsBool = g.bitsAsBool.value_or(all.bitsAsBool);
    s.topic = all.topicPrefix + "/" + g.topic;
    s.setTopic = s.topic + "/set";
    s.resultTopic = s.topic + "/result";
    gates_.push_back(std::move(s));
  }
  gateLive_.resize(gates_.size());
  prefix_ = all.topicPrefix;
  maxGapWords_ = all.maxGapWords;
  queueLimit_ = static_cast<size_t>(all.writeQueueLimit);
  maxAgeUs_ = int64_t{all.writeMaxAgeMs} * 1000;
}

bool VpiWorker::Prepare(const std::string& driverPath, int logLevel, bool checkOnly, const std::string& file,
                        std::string* error, bool* configError) {
  ThreadLog routed(&log_);
  log_.SetMinLevel(logLevel);
  std::error_code ec;
  if (!std::filesystem::is_directory(cfg_.directory, ec)) {
    *error = file + ":" + std::to_string(cfg_.line) + ": VPI '" + cfg_.name + "': the directory " +
             cfg_.directory + " does not exist";
    *configError = true;
    return false;
  }
  // The driver checks each gate's station against the init file, which it
  // reads at the cold start: so the start comes first.
  if (!LoadAndStart(driverPath, error)) {
    *configError = false;
  } else {
    CheckGates(file, error, configError);
  }
  if (checkOnly) session_.End();
  if (!error->empty()) return false;
  GroupStations();
  return true;
}

bool VpiWorker::LoadAndStart(const std::string& driverPath, std::string* error) {
  kestatool::SessionOptions options;
  options.driverPath = driverPath;
  options.directory = cfg_.directory;
  options.vpi = cfg_.number;
  options.timeoutMs = cfg_.timeoutMs;
  // At a stop the request in flight ends as it will; no further one starts.
  options.interrupted = [this] { return stopping_.load(std::memory_order_relaxed); };
  std::string why;
  if (!session_.Load(options, &why)) {
    *error = "VPI " + cfg_.name + ": " + why;
    return false;
  }
  // A cold start that logged an error (no init file, no card library)
  // answers 0 all the same; the gateway does not run on it.
  log_.Mark();
  const int32_t rc = session_.Start();
  bool logged = false;
  for (const kestatool::LogLine& line : log_.lines()) logged = logged || line.level >= kestatool::kLevelError;
  if (rc != 0 || logged) {
    *error = "VPI " + cfg_.name + ": ColdStart in " + cfg_.directory + " answered " + std::to_string(rc) + ": " +
             kestatool::JoinReasons(log_.lines());
    return false;
  }
  NoteInitStations();
  return true;
}

// The stations the init file defines, as the cold start's lines name them
// ("ReadInitFile() station 0A = ..."); none noted when the driver said none.
void VpiWorker::NoteInitStations() {
  static constexpr char kStationLine[] = "ReadInitFile() station ";
  initStations_.clear();
  for (const kestatool::LogLine& line : log_.lines()) {
    const size_t at = line.text.find(kStationLine);
    if (at == std::string::npos) continue;
    unsigned station = 0;
    if (std::sscanf(line.text.c_str() + at + sizeof kStationLine - 1, "%2x", &station) == 1) {
      initStations_.insert(static_cast<int32_t>(station));
    }
  }
}

void VpiWorker::CheckGates(const std::string& file, std::string* error, bool* configError) {
  for (GateSettings& g : gates_) {
    const kestatool::Outcome o = kestatool::ParseGate(session_, g.gate, false);
    if (o.result == 0) {
      // The driver takes any station number; one its init file lacks fails
      // only when it is first read.
      const int32_t station = g.gate.fields.station;
      if (initStations_.empty() || initStations_.count(station) != 0) continue;
      if (!error->empty()) *error += '\n';
      *error += file + ":" + std::to_string(g.cfg.line) + ": gate '" + g.cfg.address + "': station " +
                StationName(station) + " is not in the init file of VPI '" + cfg_.name + "' in " + cfg_.directory;
      *configError = true;
      continue;
    }
    if (!error->empty()) *error += '\n';
    *error += file + ":" + std::to_string(g.cfg.line) + ": gate '" + g.cfg.address + "': the driver refuses it" +
              (o.reason.empty() ? std::string() : ": " + o.reason);
    *configError = true;
  }
}

// Stations in the order their first gate comes.
void VpiWorker::GroupStations() {
  std::map<int32_t, size_t> index;
  for (size_t i = 0; i < gates_.size(); ++i) {
    const int32_t number = gates_[i].gate.fields.station;
    auto [it, added] = index.emplace(number, stations_.size());
    if (added) {
      StationSettings s;
      s.number = number;
      s.topic = prefix_ + "/" + cfg_.name + "/station/" + StationName(number);
      stations_.push_back(std::move(s));
    }
    gates_[i].station = it->second;
    stations_[it->second].gates.push_back(i);
  }
  stationLive_.resize(stations_.size());
  own_.clear();
  planGates_.assign(stations_.size(), {});
  plans_.assign(stations_.size(), {});
  kestatool::PlanOptions options;
  options.maxGapWords = maxGapWords_;
  for (size_t s = 0; s < stations_.size(); ++s) {
    own_.push_back(s);
    for (const size_t i : stations_[s].gates) planGates_[s].push_back(gates_[i].gate);
    plans_[s] = kestatool::PlanReads(planGates_[s], options);
  }
}

void VpiWorker::OwnStation(size_t station) {
  own_.assign(1, station);
  stats_.station = StationName(stations_[station].number);
}

bool VpiWorker::Owns(size_t gate) const {
  return std::find(own_.begin(), own_.end(), gates_[gate].station) != own_.end();
}

void VpiWorker::RequestStop() {
  stopping_.store(true, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(mutex_);
  stop_ = true;
  wake_.notify_all();
}

void VpiWorker::Wake() {
  std::lock_guard<std::mutex> lock(mutex_);
  wake_.notify_all();
}

void VpiWorker::Join() {
  if (!thread_.joinable()) return;
  thread_.join();
  joined_ = true;
}

int32_t VpiWorker::End() {
  ThreadLog routed(&log_);
  return session_.End();
}

Queued VpiWorker::Enqueue(WriteRequest request) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stop_) return Queued::Stopping;
  if (writes_.size() >= queueLimit_) return Queued::Full;
  writes_.push_back(std::move(request));
  wake_.notify_all();
  return Queued::Yes;
}

void VpiWorker::AnswerQueued(const std::string& reason) {
  std::deque<WriteRequest> left;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    left.swap(writes_);
  }
  for (const WriteRequest& w : left) {
    if (gatewayMetrics_ != nullptr) gatewayMetrics_->writesQueued.fetch_sub(1, std::memory_order_relaxed);
    CountWrite(&GatewayMetrics::writesRefused);
    Answer(w, 1, reason, {});
  }
}

void VpiWorker::MarkStopped(const std::string& reason) {
  const int64_t now = NowUs();
  for (const size_t s : own_) SetStation(s, true, AnswerWords{reason, {}}, now);
}

void VpiWorker::SetMetrics(StationMetrics* station, GatewayMetrics* gateway) {
  metrics_ = station;
  gatewayMetrics_ = gateway;
  metrics_->vpi = cfg_.name;
  metrics_->station = stats_.station;
  metrics_->aliveAtUs.store(NowUs(), std::memory_order_relaxed);
}

void VpiWorker::CountRequest(int32_t result, int64_t startUs) {
  if (metrics_ != nullptr) metrics_->CountRequest(result, NowUs() - startUs);
}

void VpiWorker::CountWrite(std::atomic<uint64_t> GatewayMetrics::*counter) {
  if (gatewayMetrics_ != nullptr) (gatewayMetrics_->*counter).fetch_add(1, std::memory_order_relaxed);
}

CycleStats VpiWorker::stats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stats_;
}

void VpiWorker::Loop() {
  ThreadLog routed(&log_);
  const int64_t pollUs = int64_t{cfg_.pollMs} * 1000;
  int64_t next = NowUs();
  while (WaitForWork(next)) {
    ServiceWorkerAlive();
    if (metrics_ != nullptr) metrics_->aliveAtUs.store(NowUs(), std::memory_order_relaxed);
    if (generation_->load() != seenGeneration_) Republish();
    HandleWrites(next);
    const int64_t start = NowUs();
    if (start < next) continue;
    Cycle();
    CountCycle(start, NowUs(), pollUs, &next);
  }
}

// Until a write, a reconnect or the next poll slot; false once asked to stop.
bool VpiWorker::WaitForWork(int64_t next) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto deadline = std::chrono::steady_clock::time_point(std::chrono::microseconds(next));
  wake_.wait_until(lock, deadline, [&] {
    return stop_ || !writes_.empty() || generation_->load() != seenGeneration_ || NowUs() >= next;
  });
  return !stop_;
}

void VpiWorker::CountCycle(int64_t start, int64_t end, int64_t pollUs, int64_t* next) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++stats_.cycles;
  stats_.maxCycleUs = std::max(stats_.maxCycleUs, end - start);
  *next += pollUs;
  if (end > *next) {
    // The cycle ran into the next one: those slots are lost, and the
    // schedule goes on from the first one still ahead.
    const int64_t lost = (end - *next) / pollUs + 1;
    stats_.missed += static_cast<uint64_t>(lost);
    *next += lost * pollUs;
  }
  if (metrics_ == nullptr) return;
  metrics_->lastCycleUs.store(end - start, std::memory_order_relaxed);
  metrics_->cycles.store(stats_.cycles, std::memory_order_relaxed);
  metrics_->missed.store(stats_.missed, std::memory_order_relaxed);
}

void VpiWorker::Cycle() {
  for (const size_t s : own_) {
    ReadStation(s);
    HandleWrites(0);
    if (generation_->load() != seenGeneration_) Republish();
  }
}

void VpiWorker::ReadStation(size_t station) {
  const StationSettings& st = stations_[station];
  StationLive& live = stationLive_[station];
  if (live.down) {
    const int64_t now = NowUs();
    if (now < live.retryAtUs) {
      // Still marked bad; only the heartbeat goes out.
      for (const size_t i : st.gates) Update(i, false, live.why, now);
      return;
    }
    // Closes both connections, so the next request opens them anew.
    session_.WarmStart(st.number);
  }
  std::vector<kestatool::PlannedRead> reads;
  PlannedRequestCounter counted(metrics_, planGates_[station], NowUs());
  kestatool::ReadPlanned(session_, planGates_[station], &plans_[station], &reads,
                         [&] { counted.AfterRequest(reads, NowUs()); });
  TakeReads(station, reads);
}

// Each gate's read as a single read would have ended: its value, a refusal
// of its own, or a failed communication that takes the whole station down.
void VpiWorker::TakeReads(size_t station, const std::vector<kestatool::PlannedRead>& reads) {
  const std::vector<size_t>& members = stations_[station].gates;
  const int64_t t = NowUs();
  for (const kestatool::PlannedRead& r : reads) {
    // A read cut short by the stop says nothing of the controller: the
    // values stay as they were, and the stop marks the station offline.
    if (r.outcome.interrupted) return;
  }
  for (size_t k = 0; k < reads.size(); ++k) {
    if (reads[k].outcome.result != 2) continue;
    // The driver's 2 is a failed communication: the station is down (or
    // unreachable) for every gate.
    const AnswerWords why = Why(reads[k].outcome);
    SetStation(station, true, why, t);
    for (const size_t i : members) Update(i, false, why, t);
    return;
  }
  for (size_t k = 0; k < reads.size(); ++k) {
    const size_t gate = members[k];
    const GateSettings& g = gates_[gate];
    if (reads[k].outcome.result == 0) {
      gateLive_[gate].value = kestatool::DecodeSingle(g.gate.fields, g.gate.gateType, reads[k].buffer);
      gateLive_[gate].known = true;
      Update(gate, true, {}, t);
    } else {
      // The driver's 1 refuses this gate alone (a missing data block, say).
      Update(gate, false, Why(reads[k].outcome), t);
    }
  }
  SetStation(station, false, {}, t);
}

// Plain words first ("controller did not answer in time"), the driver's
// own lines as the detail.
AnswerWords VpiWorker::Why(const kestatool::Outcome& o) { return WordsFor(o, false, session_.stationMap()); }

void VpiWorker::SetStation(size_t station, bool down, const AnswerWords& why, int64_t now) {
  const StationSettings& st = stations_[station];
  StationLive& live = stationLive_[station];
  if (down) live.retryAtUs = now + int64_t{cfg_.retryMs} * 1000;
  if (metrics_ != nullptr) metrics_->connected.store(down ? 0 : 1, std::memory_order_relaxed);
  if (live.announced && live.down == down && live.why == why) return;
  live.down = down;
  live.why = why;
  live.announced = true;
  Json j{{"station", StationName(st.number)}, {"state", down ? "offline" : "online"}, {"ts", IsoNow()}};
  if (down) j["reason"] = why.reason;
  if (down && !why.detail.empty()) j["detail"] = why.detail;
  live.payload = Dump(j);
  mqtt_->Publish(st.topic, live.payload, true);
}

void VpiWorker::Update(size_t gate, bool good, const AnswerWords& why, int64_t now) {
  const GateSettings& g = gates_[gate];
  GateLive& live = gateLive_[gate];
  const bool publish = !live.published || good != live.publishedGood ||
                       (!good && why != live.publishedWhy) ||
                       (good && Differs(live.value, live.publishedValue, g.cfg.deadband)) ||
                       now - live.publishedAtUs >= heartbeatUs_;
  if (!publish) return;
  Json j;
  j["value"] = live.known ? ValueJson(live.value, g.bitsAsBool) : Json(nullptr);
  j["type"] = kestatool::GateTypeNameFor(g.gate.fields, g.gate.gateType);
  j["ts"] = IsoNow();
  j["quality"] = good ? "good" : "bad";
  if (!good) j["reason"] = why.reason;
  if (!good && !why.detail.empty()) j["detail"] = why.detail;
  live.payload = Dump(j);
  live.published = true;
  live.publishedGood = good;
  live.publishedWhy = why;
  if (good) live.publishedValue = live.value;
  live.publishedAtUs = now;
  mqtt_->Publish(g.topic, live.payload, true);
}

void VpiWorker::Republish() {
  seenGeneration_ = generation_->load();
  for (const size_t s : own_) {
    if (!stationLive_[s].payload.empty()) mqtt_->Publish(stations_[s].topic, stationLive_[s].payload, true);
    for (const size_t i : stations_[s].gates) {
      if (!gateLive_[i].payload.empty()) mqtt_->Publish(gates_[i].topic, gateLive_[i].payload, true);
    }
  }
}

// The next write to carry out: the first still fresh, the stale ones before
// it answered. False when none waits, the worker stops, or (after the first)
// the poll slot `until` has come: reads and writes take turns, so values
// keep coming while a burst of writes runs.
bool VpiWorker::NextWrite(bool first, int64_t until, WriteRequest* w) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_ || writes_.empty() || (!first && NowUs() >= until)) return false;
      *w = std::move(writes_.front());
      writes_.pop_front();
    }
    if (gatewayMetrics_ != nullptr) gatewayMetrics_->writesQueued.fetch_sub(1, std::memory_order_relaxed);
    const int64_t waitedUs = NowUs() - w->arrivedUs;
    if (waitedUs <= maxAgeUs_) return true;
    CountWrite(&GatewayMetrics::writesRefused);
    Answer(*w, 1,
           "not carried out: it waited " + std::to_string(waitedUs / 1000) + " ms in the queue, longer than " +
               std::to_string(maxAgeUs_ / 1000) + " ms (write_max_age_ms)",
           {});
  }
}

// At least one write when any waits, then more until the poll slot `until`.
void VpiWorker::HandleWrites(int64_t until) {
  WriteRequest w;
  for (bool first = true; NextWrite(first, until, &w); first = false) Write(w);
}

void VpiWorker::Answer(const WriteRequest& w, int32_t result, const std::string& reason,
                       const std::string& detail) {
  mqtt_->Publish(gates_[w.gate].resultTopic, AnswerPayload(result, reason, detail, w.value, w.id, IsoNow()),
                 false);
}

void VpiWorker::Write(const WriteRequest& w) {
  const GateSettings& g = gates_[w.gate];
  uint8_t buffer[kestatool::kSingleBufferSize] = {};
  std::string error;
  if (!kestatool::EncodeSingle(g.gate.fields, g.gate.gateType, w.text, buffer, &error)) {
    CountWrite(&GatewayMetrics::writesRefused);
    Answer(w, 1, "bad value: " + error, {});
    return;
  }
  const int64_t start = NowUs();
  const kestatool::Outcome o = kestatool::WriteGate(session_, g.gate, buffer);
  CountRequest(o.result, start);
  CountWrite(&GatewayMetrics::writesAnswered);
  const AnswerWords words = WordsFor(o, true, session_.stationMap());
  Answer(w, o.result, words.reason, words.detail);
  if (o.result != 0) return;
  // What the controller holds now, at once rather than at the next cycle.
  uint8_t now[kestatool::kSingleBufferSize] = {};
  const int64_t readStart = NowUs();
  const int32_t read = kestatool::ReadGate(session_, g.gate, now).result;
  CountRequest(read, readStart);
  if (read != 0) return;
  gateLive_[w.gate].value = kestatool::DecodeSingle(g.gate.fields, g.gate.gateType, now);
  gateLive_[w.gate].known = true;
  Update(w.gate, true, {}, NowUs());
  SetStation(g.station, false, {}, NowUs());
}

}  // namespace mqttgw
