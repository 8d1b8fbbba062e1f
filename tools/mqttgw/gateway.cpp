/*
 * Bridges driver-run VPIs to MQTT. Gateway::Prepare builds one VpiWorker per configured VPI, then
 * loads, cold-starts and checks each one's gates on the calling thread. Run starts the MQTT
 * client, subscribes to every gate's /set topic and starts one polling thread per worker. Each
 * worker reads its gates station by station on a fixed schedule and publishes retained JSON values
 * and station online/offline states, but only on a change, past a deadband or when the heartbeat
 * is due. OnMessage checks a write and queues it to the owning worker, which carries it out
 * between station reads and answers on /result. Each broker connect bumps a shared generation
 * counter so that every worker republishes its last payloads.
 */
#include "gateway.h"

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "driver_session.h"
#include "gate_ops.h"
#include "gate_value.h"
#include "status_words.h"
#include "tamsys.h"

namespace mqttgw {
namespace {

using kestatool::GateValue;
using kestatool::ValueForm;
using Json = nlohmann::json;

// The driver logs on the thread that called it; each thread hands the lines
// to the log of the VPI it runs.
thread_local kestatool::DriverLog* t_log = nullptr;

// The driver's log sink, installed by Gateway::Prepare. The context pointer is ignored. A thread
// with no VPI bound, where t_log is null, prints to stderr with the level in brackets.
void TAMSYS_CALL RouteLine(void*, int level, const char* line) {
  if (t_log != nullptr) {
    t_log->Add(level, line);
  } else {
    std::fprintf(stderr, "[%d] %s\n", level, line);
  }
}

// Monotonic microseconds for the poll schedule, retry times and heartbeat ages. Only differences
// between two readings mean anything.
int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// UTC with milliseconds: "2026-05-04T10:11:12.345Z".
std::string IsoNow() {
  const auto now = std::chrono::system_clock::now();
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // Seconds and milliseconds come from one reading, so the fraction matches its second: ms 5345
  // gives second 5 and ".345".
  const time_t seconds = static_cast<time_t>(ms / 1000);
  std::tm t{};
  gmtime_r(&seconds, &t);
  char text[64];
  // tm_year counts from 1900 and tm_mon from 0, hence the +1900 and the +1.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(ms % 1000));
  return text;
}

// Writes compact JSON with no indent. Invalid UTF-8, say from a controller text or a driver
// reason, is replaced instead of throwing, so a bad byte cannot stop a publish.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// All three integer forms become a JSON integer. A form outside the switch yields null.
Json ValueJson(const GateValue& v) {
  switch (v.form) {
    case ValueForm::Digital:
    case ValueForm::Unsigned:
    case ValueForm::Signed:
      return v.integer;
    case ValueForm::Real:
      if (!std::isfinite(v.real)) return kestatool::FormatValue(v);  // "nan", "inf": no JSON number
      return static_cast<double>(v.real);
    case ValueForm::Text:
      return v.text;
  }
  return nullptr;
}

// True when `now` differs from `before` by more than `deadband` (numbers),
// or at all (bits and texts).
bool Differs(const GateValue& now, const GateValue& before, double deadband) {
  switch (now.form) {
    case ValueForm::Real: {
      const double a = now.real;
      const double b = before.real;
      // NaN against NaN counts as unchanged, and NaN against a number as changed. Infinities are
      // compared for equality, since their difference would be inf or NaN.
      if (std::isnan(a) || std::isnan(b)) return std::isnan(a) != std::isnan(b);
      if (std::isinf(a) || std::isinf(b)) return a != b;
      // With deadband 0.5 and a reference of 20.0, a value of 20.4 is not a change but 20.6 is.
      return std::fabs(a - b) > deadband;
    }
    case ValueForm::Unsigned:
    case ValueForm::Signed:
      // The difference is taken as a double so that a fractional deadband applies. With deadband
      // 0, any step of 1 counts.
      return std::fabs(static_cast<double>(now.integer - before.integer)) > deadband;
    case ValueForm::Digital:
      // Bits ignore the deadband: any flip is a change.
      return now.integer != before.integer;
    case ValueForm::Text:
      return now.text != before.text;
  }
  return true;
}

// Empty or all-whitespace input gives an empty string, which ParseWritePayload refuses as "empty
// value".
std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Only quotes and backslashes are escaped: the JSON string a"b becomes "a\"b" in kesta's text
// syntax.
std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The value text of a /set message: kesta's syntax as it stands, or a JSON
// object {"value": number|string|bool, "id": anything}.
bool ParseWritePayload(const std::string& payload, ValueForm form, std::string* text, Json* id,
                       std::string* error) {
  const std::string trimmed = Trim(payload);
  if (trimmed.empty()) {
    *error = "empty value";
    return false;
  }
  // Plain text goes on unchanged. Whether "12" or "0x12" fits the gate is checked only later, by
  // EncodeSingle on the worker thread.
  if (trimmed[0] != '{') {
    *text = trimmed;
    return true;
  }
  // With exceptions off, bad JSON comes back discarded instead of throwing. Valid JSON that is not
  // an object, such as an array, is refused too.
  const Json j = Json::parse(trimmed, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    *error = "a message starting with '{' must be a JSON object";
    return false;
  }
  // The id is taken before "value" is checked, so an error answer can still carry the sender's id.
  if (j.contains("id")) *id = j["id"];
  if (!j.contains("value")) {
    *error = "the JSON object has no \"value\"";
    return false;
  }
  const Json& v = j["value"];
  // true and false become "1" and "0". Numbers are passed on as their JSON text, so 12 gives "12"
  // and 1.5 gives "1.5".
  if (v.is_boolean()) {
    *text = v.get<bool>() ? "1" : "0";
  } else if (v.is_number_integer() || v.is_number_unsigned()) {
    *text = v.dump();
  } else if (v.is_number_float()) {
    *text = v.dump();
  } else if (v.is_string()) {
    // A JSON string is the text itself for a string gate, and the number
    // in kesta's syntax ("0x12") for the rest.
    *text = form == ValueForm::Text ? Quote(v.get<std::string>()) : Trim(v.get<std::string>());
  } else {
    *error = "\"value\" must be a number, a string or true/false";
    return false;
  }
  return true;
}

// Two uppercase hex digits of the low byte: station 5 gives "05", and 300 (0x12C) gives "2C".
std::string StationName(int32_t station) {
  char text[8];
  std::snprintf(text, sizeof text, "%02X", static_cast<unsigned>(station) & 0xFF);
  return text;
}

}  // namespace

// gate indexes the owning worker's gates_. text is in kesta syntax for EncodeSingle. id is echoed
// in the answer when not null.
struct WriteRequest {
  size_t gate = 0;
  std::string text;
  Json id;
  std::string given;  // the payload's value as received, for the answer
};

// Owns one VPI's driver session and log, its gates and the stations they use. After Prepare, Start
// runs Loop on a thread of its own. mutex_ guards stop_, writes_ and stats_, which other threads
// reach through RequestStop, Wake, Enqueue and stats.
class VpiWorker {
 public:
  // The published* fields remember what last went out, so Update can tell whether to send again.
  struct GateState {
    GateConfig cfg;
    kestatool::Gate gate;
    size_t station = 0;
    std::string topic, setTopic, resultTopic;
    bool known = false;  // a value was read once
    GateValue value;
    bool published = false;
    bool publishedGood = false;
    std::string publishedReason;
    GateValue publishedValue;
    int64_t publishedAtUs = 0;
    std::string payload;  // the last one, published again after a reconnect
  };
  // After a communication failure, down and retryAtUs hold the station off. announced records that
  // some state was published. payload is kept for Republish.
  struct StationState {
    int32_t number = 0;
    std::string topic;
    std::vector<size_t> gates;
    bool down = false;
    bool announced = false;
    std::string reason;
    int64_t retryAtUs = 0;
    std::string payload;
  };

  VpiWorker(const VpiConfig& cfg, const Config& all, MqttClient* mqtt, std::atomic<uint64_t>* generation)
      : cfg_(cfg), mqtt_(mqtt), generation_(generation), session_(&log_) {
    // The VPI's own heartbeat wins when positive, else the global one. It is widened to 64 bits
    // before multiplying, so 30000 ms becomes 30000000 µs.
    heartbeatUs_ = int64_t{cfg.heartbeatMs > 0 ? cfg.heartbeatMs : all.heartbeatMs} * 1000;
    stats_.vpi = cfg.name;
    for (const GateConfig& g : cfg.gates) {
      GateState s;
      s.cfg = g;
      s.gate.address = g.address;
      s.gate.typeGiven = g.gateType.has_value();
      // With no configured type, typeGiven is false and kTypeWord fills the field.
      s.gate.gateType = g.gateType.value_or(kestatool::kTypeWord);
      s.topic = all.topicPrefix + "/" + g.topic;
      s.setTopic = s.topic + "/set";
      s.resultTopic = s.topic + "/result";
      gates_.push_back(std::move(s));
    }
    prefix_ = all.topicPrefix;
  }

  // On the main thread, one VPI after the other: the driver reads the init
  // file from the current directory, which Load enters.
  bool Prepare(const std::string& driverPath, int logLevel, bool checkOnly, const std::string& file,
               std::string* error, bool* configError) {
    // The driver's lines from Load and the cold start land in this VPI's log. Each return path
    // below clears t_log again.
    t_log = &log_;
    log_.SetMinLevel(logLevel);
    kestatool::SessionOptions options;
    options.driverPath = driverPath;
    options.directory = cfg_.directory;
    options.vpi = cfg_.number;
    options.timeoutMs = cfg_.timeoutMs;
    std::string why;
    std::error_code ec;
    // A missing directory counts as a config fault, because the config file named it. The
    // error_code form reports it without throwing.
    if (!std::filesystem::is_directory(cfg_.directory, ec)) {
      *error = file + ":" + std::to_string(cfg_.line) + ": VPI '" + cfg_.name + "': the directory " +
               cfg_.directory + " does not exist";
      *configError = true;
      t_log = nullptr;
      return false;
    }
    // A load failure is not a config fault. With ok false, the start and the gate checks below are
    // skipped.
    bool ok = session_.Load(options, &why);
    if (!ok) {
      *error = "VPI " + cfg_.name + ": " + why;
      *configError = false;
    }
    // The driver checks each gate's station against the init file, which
    // it reads at the cold start: so the start comes first.
    // A cold start that logged an error (no init file, no card library)
    // answers 0 all the same; the gateway does not run on it.
    if (ok) {
      log_.Mark();
      const int32_t rc = session_.Start();
      bool logged = false;
      // Any error-level line fails the VPI, even when rc is 0.
      for (const kestatool::LogLine& line : log_.lines()) logged = logged || line.level >= kestatool::kLevelError;
      if (rc != 0 || logged) {
        *error = "VPI " + cfg_.name + ": ColdStart in " + cfg_.directory + " answered " + std::to_string(rc) +
                 ": " + kestatool::JoinReasons(log_.lines());
        *configError = false;
        ok = false;
      }
    }
    // Every gate is checked, not just up to the first refusal, so one run lists each refused gate
    // with its config line.
    for (size_t i = 0; ok && i < gates_.size(); ++i) {
      GateState& g = gates_[i];
      const kestatool::Outcome o = kestatool::ParseGate(session_, g.gate, false);
      if (o.result != 0) {
        if (!error->empty()) *error += '\n';
        *error += file + ":" + std::to_string(g.cfg.line) + ": gate '" + g.cfg.address +
                  "': the driver refuses it" + (o.reason.empty() ? std::string() : ": " + o.reason);
        *configError = true;
      }
    }
    // In check-only mode, the VPI is ended as soon as its gates are checked.
    if (checkOnly) session_.End();
    t_log = nullptr;
    // Stations are built only for a fully accepted gate list.
    if (!error->empty()) return false;
    // Stations in the order their first gate comes.
    std::map<int32_t, size_t> index;
    for (size_t i = 0; i < gates_.size(); ++i) {
      const int32_t number = gates_[i].gate.fields.station;
      // A repeated station gets its existing index, so each station appears once. Gates on
      // stations 3, 7, 3 give stations_ [3, 7], with gates 0 and 2 under station 3.
      auto [it, added] = index.emplace(number, stations_.size());
      if (added) {
        StationState s;
        s.number = number;
        s.topic = prefix_ + "/" + cfg_.name + "/station/" + StationName(number);
        stations_.push_back(std::move(s));
      }
      gates_[i].station = it->second;
      stations_[it->second].gates.push_back(i);
    }
    return true;
  }

  std::vector<GateState>& gates() { return gates_; }
  const VpiConfig& config() const { return cfg_; }

  void Start() { thread_ = std::thread([this] { Loop(); }); }
  // joined_ keeps this true after Join, so Stop still ends a VPI whose thread has finished.
  bool started() const { return thread_.joinable() || joined_; }

  // Notifying under the mutex means Loop cannot miss the signal between testing its predicate and
  // sleeping.
  void RequestStop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    wake_.notify_all();
  }
  void Wake() {
    std::lock_guard<std::mutex> lock(mutex_);
    wake_.notify_all();
  }
  void Join() {
    if (!thread_.joinable()) return;
    thread_.join();
    joined_ = true;
  }
  // EndVpi, after the thread ended.
  int32_t End() {
    // The driver lines of EndVpi go to this VPI's log, on whichever thread calls End.
    t_log = &log_;
    const int32_t rc = session_.End();
    t_log = nullptr;
    return rc;
  }

  // The wake lets Loop carry out the write right away instead of at the next poll slot.
  void Enqueue(WriteRequest request) {
    std::lock_guard<std::mutex> lock(mutex_);
    writes_.push_back(std::move(request));
    wake_.notify_all();
  }

  // A copy is taken under the lock, because Loop updates the counters.
  CycleStats stats() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stats_;
  }

 private:
  // Waits for the next poll slot, a stop, a queued write or a new broker generation. Writes and
  // republishes are served on any wake, but a cycle runs only when its slot is due.
  void Loop() {
    t_log = &log_;
    const int64_t pollUs = int64_t{cfg_.pollMs} * 1000;
    int64_t next = NowUs();
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // next was read from steady_clock, so it converts back to a time point on the same clock.
        const auto deadline = std::chrono::steady_clock::time_point(std::chrono::microseconds(next));
        wake_.wait_until(lock, deadline, [&] {
          return stop_ || !writes_.empty() || generation_->load() != seenGeneration_ ||
                 NowUs() >= next;
        });
        if (stop_) break;
      }
      if (generation_->load() != seenGeneration_) Republish();
      HandleWrites();
      const int64_t start = NowUs();
      // A wake for a write or a republish before the slot is due goes back to waiting without a
      // cycle.
      if (start < next) continue;
      Cycle();
      const int64_t end = NowUs();
      std::lock_guard<std::mutex> lock(mutex_);
      ++stats_.cycles;
      stats_.maxCycleUs = std::max(stats_.maxCycleUs, end - start);
      next += pollUs;
      if (end > next) {
        // The cycle ran into the next one: those slots are lost, and the
        // schedule goes on from the first one still ahead.
        const int64_t lost = (end - next) / pollUs + 1;
        stats_.missed += static_cast<uint64_t>(lost);
        next += lost * pollUs;
      }
    }
    t_log = nullptr;
  }

  // Writes and reconnect republishes are checked after each station. A slow or down station then
  // holds them back by one station's reads, not by a whole cycle.
  void Cycle() {
    for (StationState& st : stations_) {
      ReadStation(st);
      HandleWrites();
      if (generation_->load() != seenGeneration_) Republish();
    }
  }

  void ReadStation(StationState& st) {
    const int64_t now = NowUs();
    // Until retryAtUs, the gates are not read. Update publishes their bad state only when the
    // heartbeat is due or the reason changed.
    if (st.down) {
      if (now < st.retryAtUs) {
        // Still marked bad; only the heartbeat goes out.
        for (const size_t i : st.gates) Update(gates_[i], false, st.reason, now);
        return;
      }
      // Closes both connections, so the next request opens them anew.
      uint32_t number = static_cast<uint32_t>(st.number);
      // The station number is passed by pointer as the call's parameter.
      session_.Call(kestatool::kWarmStart, &number);
    }
    for (const size_t i : st.gates) {
      GateState& g = gates_[i];
      uint8_t buffer[kestatool::kSingleBufferSize] = {};
      const kestatool::Outcome o = kestatool::ReadGate(session_, g.gate, buffer);
      const int64_t t = NowUs();
      if (o.result == 0) {
        g.value = kestatool::DecodeSingle(g.gate.fields, g.gate.gateType, buffer);
        g.known = true;
        Update(g, true, {}, t);
        SetStation(st, false, {}, t);
        continue;
      }
      const std::string reason = Reason(o);
      // The driver's 2 is a failed communication: the station is down (or
      // unreachable) for every gate. Its 1 refuses this gate alone (the
      // controller answered with an error number, say).
      if (o.result == 2) {
        // The station is marked down for every gate, and its remaining gates are not read this
        // cycle.
        SetStation(st, true, reason, t);
        for (const size_t k : st.gates) Update(gates_[k], false, reason, t);
        return;
      }
      // Only this gate is bad. The station answered, so it counts as online.
      Update(g, false, reason, t);
      SetStation(st, false, {}, t);
    }
  }

  std::string Reason(const kestatool::Outcome& o) {
    if (o.reason.empty()) return "the driver answered " + std::to_string(o.result);
    return kestatool::Annotate(o.reason, session_.stationMap());
  }

  void SetStation(StationState& st, bool down, const std::string& reason, int64_t now) {
    // The retry time is renewed on every failure, so retries are spaced retryMs after the latest
    // one. A publish happens only when state or reason changed.
    if (down) st.retryAtUs = now + int64_t{cfg_.retryMs} * 1000;
    if (st.announced && st.down == down && st.reason == reason) return;
    st.down = down;
    st.reason = reason;
    st.announced = true;
    Json j{{"station", StationName(st.number)}, {"state", down ? "offline" : "online"}, {"ts", IsoNow()}};
    if (down) j["reason"] = reason;
    st.payload = Dump(j);
    mqtt_->Publish(st.topic, st.payload, true);
  }

  void Update(GateState& g, bool good, const std::string& reason, int64_t now) {
    // Publishes on the first call, on a quality change, on a new bad reason, on a good value past
    // the deadband, or at the heartbeat. The value is compared with the last published good value,
    // so slow drift adds up: with deadband 0.5, published 20.0, then readings 20.3, 20.4 and 20.6,
    // only 20.6 goes out.
    const bool publish = !g.published || good != g.publishedGood || (!good && reason != g.publishedReason) ||
                         (good && Differs(g.value, g.publishedValue, g.cfg.deadband)) ||
                         now - g.publishedAtUs >= heartbeatUs_;
    if (!publish) return;
    Json j;
    // A gate never read gets null. A gate read before keeps its last known value, marked bad.
    j["value"] = g.known ? ValueJson(g.value) : Json(nullptr);
    j["type"] = kestatool::GateTypeNameFor(g.gate.fields, g.gate.gateType);
    j["ts"] = IsoNow();
    j["quality"] = good ? "good" : "bad";
    if (!good) j["reason"] = reason;
    g.payload = Dump(j);
    g.published = true;
    g.publishedGood = good;
    g.publishedReason = reason;
    // Only good values become the deadband reference.
    if (good) g.publishedValue = g.value;
    g.publishedAtUs = now;
    mqtt_->Publish(g.topic, g.payload, true);
  }

  void Republish() {
    // The generation is taken first, so a bump during this pass brings another. Empty payloads
    // mean nothing was ever sent, so they are skipped.
    seenGeneration_ = generation_->load();
    for (const StationState& st : stations_) {
      if (!st.payload.empty()) mqtt_->Publish(st.topic, st.payload, true);
    }
    for (const GateState& g : gates_) {
      if (!g.payload.empty()) mqtt_->Publish(g.topic, g.payload, true);
    }
  }

  void HandleWrites() {
    for (;;) {
      WriteRequest w;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (writes_.empty()) return;
        // One request is popped under the lock and written outside it, so Enqueue is not blocked
        // during the driver call.
        w = std::move(writes_.front());
        writes_.pop_front();
      }
      Write(w);
    }
  }

  void Write(const WriteRequest& w) {
    GateState& g = gates_[w.gate];
    Json answer{{"value", w.given}};
    if (!w.id.is_null()) answer["id"] = w.id;
    uint8_t buffer[kestatool::kSingleBufferSize] = {};
    std::string error;
    // The value is encoded before any driver call. A bad value is answered with result 1 without
    // touching the controller.
    if (!kestatool::EncodeSingle(g.gate.fields, g.gate.gateType, w.text, buffer, &error)) {
      answer["ok"] = false;
      answer["result"] = 1;
      answer["reason"] = "bad value: " + error;
    } else {
      const kestatool::Outcome o = kestatool::WriteGate(session_, g.gate, buffer);
      answer["ok"] = o.result == 0;
      answer["result"] = o.result;
      answer["reason"] = o.result == 0 ? std::string() : Reason(o);
    }
    answer["ts"] = IsoNow();
    // Answers are not retained: each request gets one message.
    mqtt_->Publish(g.resultTopic, Dump(answer), false);
    // What the controller holds now, at once rather than at the next cycle.
    if (answer["ok"].get<bool>()) {
      uint8_t now[kestatool::kSingleBufferSize] = {};
      const kestatool::Outcome o = kestatool::ReadGate(session_, g.gate, now);
      if (o.result == 0) {
        g.value = kestatool::DecodeSingle(g.gate.fields, g.gate.gateType, now);
        g.known = true;
        Update(g, true, {}, NowUs());
        SetStation(stations_[g.station], false, {}, NowUs());
      }
    }
  }

  VpiConfig cfg_;
  MqttClient* mqtt_;
  std::atomic<uint64_t>* generation_;
  uint64_t seenGeneration_ = 0;
  std::string prefix_;
  int64_t heartbeatUs_ = 0;
  kestatool::DriverLog log_;
  kestatool::DriverSession session_;
  std::vector<GateState> gates_;
  std::vector<StationState> stations_;
  std::thread thread_;
  bool joined_ = false;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::deque<WriteRequest> writes_;
  CycleStats stats_;
};

Gateway::Gateway() = default;

// Stop returns at once when workers_ is empty, so a Gateway that was already stopped or never
// prepared ends quietly.
Gateway::~Gateway() { Stop(); }

bool Gateway::Prepare(const Config& config, const std::string& driverPath, bool checkOnly, std::string* error,
                      bool* configError) {
  namespace fs = std::filesystem;
  config_ = config;
  error->clear();
  *configError = false;
  int logLevel = kestatool::kLevelError;
  // The log level is checked before any VPI is loaded.
  if (!kestatool::ParseLogLevel(config.logLevel, &logLevel)) {
    *error = config.path + ": log_level '" + config.logLevel + "' is not info, error, none or a number";
    *configError = true;
    return false;
  }
  // One station map for every VPI: the card library reads it at each
  // connect, by the name in H1TCP_CONFIG, whatever the current directory.
  if (!config.stationMap.empty()) {
    // The config's map overrides the environment. Without it, a non-empty variable already set is
    // kept; otherwise the map file in the first VPI's directory is used.
    setenv(kestatool::kStationMapVariable, config.stationMap.c_str(), 1);
  } else {
    const char* named = std::getenv(kestatool::kStationMapVariable);
    if (named == nullptr || *named == '\0') {
      const std::string first = (fs::path(config.vpis.front().directory) / kestatool::kStationMapFile).string();
      setenv(kestatool::kStationMapVariable, first.c_str(), 1);
    }
  }
  std::error_code ec;
  // Each Load enters its VPI's directory, so the starting directory is saved here and restored
  // after the loop.
  const fs::path home = fs::current_path(ec);
  bool ok = true;
  for (const VpiConfig& v : config.vpis) {
    workers_.push_back(std::make_unique<VpiWorker>(v, config_, &mqtt_, &generation_));
    std::string why;
    bool fileFault = false;
    if (!workers_.back()->Prepare(driverPath, logLevel, checkOnly, config.path, &why, &fileFault)) {
      if (!error->empty()) *error += '\n';
      *error += why;
      *configError = *configError || fileFault;
      ok = false;
      // A config fault lets the remaining VPIs be checked, so all such errors come out together. A
      // load or cold-start failure stops at that VPI.
      if (!fileFault) break;
    }
  }
  if (!home.empty()) fs::current_path(home, ec);
  // Each session took the driver's log lines for itself while it loaded;
  // from here on every thread's lines go to its own VPI.
  if (void* lib = dlopen(driverPath.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
    // RTLD_NOLOAD only finds the driver already loaded. The sink is set once for all VPIs, and
    // dlclose drops just the reference taken here.
    if (void* entry = dlsym(lib, "TamsysSetSink")) reinterpret_cast<TamsysSetSinkFn>(entry)(&RouteLine, nullptr);
    dlclose(lib);
  }
  return ok;
}

bool Gateway::Run(std::string* error) {
  std::vector<std::string> subscriptions;
  for (auto& w : workers_) {
    // Every gate is subscribed, writable or not, so a refused write still gets an answer.
    for (auto& g : w->gates()) subscriptions.push_back(g.setTopic);
  }
  if (!mqtt_.Start(
          config_.broker, config_.topicPrefix + "/status", subscriptions,
          [this](const std::string& topic, const std::string& payload, bool retained) {
            OnMessage(topic, payload, retained);
          },
          [this] { OnConnected(); }, error)) {
    return false;
  }
  // The workers start only after the client started successfully.
  for (auto& w : workers_) w->Start();
  running_ = true;
  return true;
}

// The generation bump trips each worker's wait predicate, and Wake ends its sleep now, so retained
// payloads are sent again at once.
void Gateway::OnConnected() {
  mqtt_.Publish(config_.topicPrefix + "/status", "online", true);
  ++generation_;
  for (auto& w : workers_) w->Wake();
}

// Searches every gate of every worker and handles the first topic match. A topic that matches no
// gate is ignored.
void Gateway::OnMessage(const std::string& topic, const std::string& payload, bool retained) {
  for (auto& w : workers_) {
    auto& gates = w->gates();
    for (size_t i = 0; i < gates.size(); ++i) {
      const VpiWorker::GateState& g = gates[i];
      if (g.setTopic != topic) continue;
      WriteRequest request;
      request.gate = i;
      request.given = Trim(payload);
      std::string error;
      const ValueForm form = kestatool::FormOf(g.gate.fields, g.gate.gateType);
      const bool parsed = ParseWritePayload(payload, form, &request.text, &request.id, &error);
      // A JSON payload is answered with the extracted text, not the whole object: {"value": 5,
      // "id": 7} answers value "5" with id 7.
      if (parsed && request.given.starts_with("{")) request.given = request.text;
      // A retained write would be carried out again at every connect of
      // every gateway: only writes published just now are.
      if (retained) error = "a retained write is not carried out (publish writes without the retain flag)";
      if (!g.cfg.writable || !parsed || retained) {
        Json answer{{"ok", false},
                    {"result", 1},
                    {"reason", !g.cfg.writable ? "gate '" + g.cfg.address + "' is not writable" : error},
                    {"value", request.given},
                    {"ts", IsoNow()}};
        if (!request.id.is_null()) answer["id"] = request.id;
        mqtt_.Publish(g.resultTopic, Dump(answer), false);
        return;
      }
      w->Enqueue(std::move(request));
      return;
    }
  }
}

void Gateway::Stop() {
  if (workers_.empty()) return;
  // Every stop is requested before any join, so the threads wind down together.
  for (auto& w : workers_) w->RequestStop();
  for (auto& w : workers_) w->Join();
  // One VPI after the other, on this thread, once no VPI thread runs.
  for (auto& w : workers_) {
    // A worker that never started has no VPI to end here.
    if (!w->started()) continue;
    const int32_t rc = w->End();
    std::fprintf(stderr, "kesta-mqtt: VPI %s ended (EndVpi %d)\n", w->config().name.c_str(), rc);
  }
  if (running_) {
    // The offline status goes out retained, and its delivery is awaited with a bound of 2000.
    mqtt_.PublishAndWait(config_.topicPrefix + "/status", "offline", true, 2000);
    mqtt_.Stop();
    running_ = false;
  }
  stopped_.clear();
  // Stats are saved before the workers are destroyed, so Stats still answers after Stop.
  for (auto& w : workers_) stopped_.push_back(w->stats());
  workers_.clear();
}

std::vector<CycleStats> Gateway::Stats() const {
  if (workers_.empty()) return stopped_;
  std::vector<CycleStats> out;
  for (const auto& w : workers_) out.push_back(w->stats());
  return out;
}

}  // namespace mqttgw
