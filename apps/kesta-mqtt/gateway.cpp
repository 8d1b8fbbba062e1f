#include "gateway.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "clock.h"
#include "payload.h"
#include "service_notify.h"
#include "status_words.h"

namespace mqttgw {
namespace {

constexpr char kStopping[] = "not carried out: the gateway is stopping";

// The driver's request timeout when a VPI names none.
constexpr int64_t kDriverTimeoutMs = 500;

// The longest a VPI thread may stay away from its loop without being hung:
// its poll interval, and a cycle in which every gate's request runs into
// its timeout.
int64_t LongestQuietUs(const std::vector<VpiConfig>& vpis) {
  int64_t longest = 0;
  for (const VpiConfig& v : vpis) {
    const int64_t timeoutMs = v.timeoutMs > 0 ? v.timeoutMs : kDriverTimeoutMs;
    const int64_t quietMs = v.pollMs + timeoutMs * static_cast<int64_t>(v.gates.size() + 1);
    longest = std::max(longest, quietMs * 1000);
  }
  return longest;
}

}  // namespace

Gateway::Gateway() = default;

Gateway::~Gateway() { Stop(); }

bool Gateway::Prepare(const Config& config, const std::string& driverPath, bool checkOnly, std::string* error,
                      bool* configError) {
  namespace fs = std::filesystem;
  config_ = config;
  metrics_.gateway = config.broker.clientId;
  error->clear();
  *configError = false;
  int logLevel = kestatool::kLevelError;
  if (!kestatool::ParseLogLevel(config.logLevel, &logLevel)) {
    *error = config.path + ": log_level '" + config.logLevel + "' is not info, error, none or a number";
    *configError = true;
    return false;
  }
  // One station map for every VPI: the card library reads it at each
  // connect, by the name in H1TCP_CONFIG, whatever the current directory.
  if (!config.stationMap.empty()) {
    setenv(kestatool::kStationMapVariable, config.stationMap.c_str(), 1);
  } else {
    const char* named = std::getenv(kestatool::kStationMapVariable);
    if (named == nullptr || *named == '\0') {
      const std::string first = (fs::path(config.vpis.front().directory) / kestatool::kStationMapFile).string();
      setenv(kestatool::kStationMapVariable, first.c_str(), 1);
    }
  }
  std::error_code ec;
  const fs::path home = fs::current_path(ec);
  bool ok = true;
  for (size_t v = 0; v < config.vpis.size(); ++v) {
    bool fileFault = false;
    if (PrepareVpi(v, driverPath, logLevel, checkOnly, error, &fileFault)) continue;
    *configError = *configError || fileFault;
    ok = false;
    if (!fileFault) break;
  }
  if (!home.empty()) fs::current_path(home, ec);
  // Each session took the driver's log lines for itself while it loaded;
  // from here on every thread's lines go to its own VPI.
  if (!workers_.empty()) workers_.front()->session().RouteLinesByThread();
  return ok;
}

// A worker for each station of the VPI, each with its own work area,
// cold-started from the same init file: the first worker's check tells the
// stations. Writes are routed to the worker of their gate's station.
bool Gateway::PrepareVpi(size_t v, const std::string& driverPath, int logLevel, bool checkOnly, std::string* error,
                         bool* configError) {
  const VpiConfig& cfg = config_.vpis[v];
  size_t stations = 1;
  for (size_t s = 0; s < stations; ++s) {
    auto worker = std::make_unique<VpiWorker>(cfg, config_, &mqtt_, &generation_);
    std::string why;
    bool fileFault = false;
    if (!worker->Prepare(driverPath, logLevel, checkOnly, config_.path, &why, &fileFault)) {
      if (!error->empty()) *error += '\n';
      *error += why;
      *configError = fileFault;
      workers_.push_back(std::move(worker));
      vpiOf_.push_back(v);
      return false;
    }
    if (checkOnly) return true;
    stations = worker->stationCount();
    if (stations > 0) worker->OwnStation(s);
    worker->SetMetrics(&metrics_.stations.emplace_back(), &metrics_);
    for (size_t i = 0; i < worker->gates().size(); ++i) {
      if (worker->Owns(i)) routes_[worker->gates()[i].setTopic] = {worker.get(), i};
    }
    workers_.push_back(std::move(worker));
    vpiOf_.push_back(v);
  }
  return true;
}

bool Gateway::Run(std::string* error) {
  std::vector<std::string> subscriptions;
  for (const auto& [topic, route] : routes_) subscriptions.push_back(topic);
  if (!mqtt_.Start(
          config_.broker, config_.topicPrefix + "/status", subscriptions,
          [this](const std::string& topic, std::string_view payload, bool retained) {
            OnMessage(topic, payload, retained);
          },
          [this] { OnConnected(); }, error)) {
    return false;
  }
  ServiceStart(workers_.size(), LongestQuietUs(config_.vpis));
  for (auto& w : workers_) w->Start();
  running_ = true;
  ServiceReady(std::to_string(workers_.size()) + " VPI(s) cold-started, broker " + config_.broker.url);
  return true;
}

void Gateway::OnConnected() {
  mqtt_.Publish(config_.topicPrefix + "/status", "online", true);
  ++generation_;
  for (auto& w : workers_) w->Wake();
}

void Gateway::OnMessage(const std::string& topic, std::string_view payload, bool retained) {
  const auto route = routes_.find(topic);
  if (route != routes_.end()) TakeWrite(*route->second.first, route->second.second, payload, retained);
}

void Gateway::TakeWrite(VpiWorker& worker, size_t gate, std::string_view payload, bool retained) {
  const GateSettings& g = worker.gates()[gate];
  WriteMessage message;
  std::string reason;
  const kestatool::ValueForm form = kestatool::FormOf(g.gate.fields, g.gate.gateType);
  const bool parsed =
      ParseWritePayload(payload, form, static_cast<size_t>(config_.maxPayloadBytes), &message, &reason);
  if (!g.cfg.writable) reason = "gate '" + g.cfg.address + "' is not writable";
  // A retained write would be carried out again at every connect of
  // every gateway: only writes published just now are.
  if (retained) {
    reason = "a retained write is not carried out (publish writes without the retain flag)";
    SayRetainedOnce(g.setTopic);
  }
  if (g.cfg.writable && parsed && !retained) {
    WriteRequest request{gate, std::move(message.text), message.value, message.id, NowUs()};
    // Counted before the worker can take it, so the gauge never dips below 0.
    metrics_.writesQueued.fetch_add(1, std::memory_order_relaxed);
    const Queued queued = worker.Enqueue(std::move(request));
    if (queued == Queued::Yes) return;
    metrics_.writesQueued.fetch_sub(1, std::memory_order_relaxed);
    reason = queued == Queued::Stopping
                 ? std::string(kStopping)
                 : "not carried out: the station's queue of writes is full (" +
                       std::to_string(config_.writeQueueLimit) + " waiting, write_queue)";
  }
  metrics_.writesRefused.fetch_add(1, std::memory_order_relaxed);
  mqtt_.Publish(g.resultTopic, AnswerPayload(1, reason, {}, message.value, message.id, IsoNow()), false);
}

// On the network thread alone.
void Gateway::SayRetainedOnce(const std::string& topic) {
  if (!retainedSaid_.insert(topic).second) return;
  std::fprintf(stderr,
               "kesta-mqtt: refused a retained write on %s: the broker keeps it and hands it over at every "
               "connect (clear it with an empty retained message); said once for this topic\n",
               topic.c_str());
}

void Gateway::Stop() {
  if (workers_.empty()) return;
  if (running_) ServiceStopping();
  // No write starts any more; the one in flight finishes or times out.
  for (auto& w : workers_) w->RequestStop();
  for (auto& w : workers_) w->Join();
  for (auto& w : workers_) w->AnswerQueued(kStopping);
  EndVpis();
  for (auto& w : workers_) w->MarkStopped("gateway stopped");
  if (running_) {
    mqtt_.PublishAndWait(config_.topicPrefix + "/status", "offline", true, 2000);
    mqtt_.Stop();
    running_ = false;
  }
  stopped_ = Stats();
  workers_.clear();
  vpiOf_.clear();
  routes_.clear();
}

// One VPI after the other, on this thread, once no thread runs: EndVpi for
// each station's work area, one line for the VPI (its first result that is
// not 0), and the figures of each station of a VPI that has several.
void Gateway::EndVpis() {
  for (size_t v = 0; v < config_.vpis.size(); ++v) {
    bool started = false;
    int32_t rc = 0;
    std::vector<CycleStats> stations;
    for (size_t k = 0; k < workers_.size(); ++k) {
      if (vpiOf_[k] != v || !workers_[k]->started()) continue;
      started = true;
      const int32_t one = workers_[k]->End();
      if (rc == 0) rc = one;
      stations.push_back(workers_[k]->stats());
    }
    if (!started) continue;
    std::fprintf(stderr, "kesta-mqtt: VPI %s ended (EndVpi %d)\n", config_.vpis[v].name.c_str(), rc);
    if (stations.size() < 2) continue;
    for (const CycleStats& s : stations) {
      std::fprintf(stderr, "kesta-mqtt: VPI %s station %s: %llu cycles, %llu missed, longest %.1f ms\n",
                   s.vpi.c_str(), s.station.c_str(), static_cast<unsigned long long>(s.cycles),
                   static_cast<unsigned long long>(s.missed), static_cast<double>(s.maxCycleUs) / 1000.0);
    }
  }
}

// A VPI's figures are those of its slowest station: the most cycles run
// and missed, and the longest cycle.
std::vector<CycleStats> Gateway::Stats() const {
  if (workers_.empty()) return stopped_;
  std::vector<CycleStats> out;
  for (size_t v = 0; v < config_.vpis.size(); ++v) {
    CycleStats total;
    bool any = false;
    for (size_t k = 0; k < workers_.size(); ++k) {
      if (vpiOf_[k] != v) continue;
      const CycleStats s = workers_[k]->stats();
      total.vpi = s.vpi;
      total.cycles = std::max(total.cycles, s.cycles);
      total.missed = std::max(total.missed, s.missed);
      total.maxCycleUs = std::max(total.maxCycleUs, s.maxCycleUs);
      any = true;
    }
    if (any) out.push_back(total);
  }
  return out;
}

}  // namespace mqttgw

namespace mqttgw {

std::string Gateway::MetricsText() const {
  return RenderMetrics(metrics_, {mqtt_.connected(), mqtt_.published()});
}

// A worker may stay away from its loop for a whole cycle of timeouts; the
// margin covers a machine under load.
std::string Gateway::HealthProblem() const {
  constexpr int64_t kMarginUs = 5000000;
  return mqttgw::HealthProblem(metrics_, {mqtt_.connected(), mqtt_.published()}, NowUs(),
                               LongestQuietUs(config_.vpis) + kMarginUs);
}

}  // namespace mqttgw
