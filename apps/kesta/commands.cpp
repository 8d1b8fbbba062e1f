#include "commands.h"

#include <cstring>

#include "exit_codes.h"
#include "gate_ops.h"
#include "gate_value.h"
#include "interrupt.h"
#include "json_out.h"
#include "kesta/host_abi/work_area.h"
#include "status_words.h"

namespace kestatool {
namespace {

Gate MakeGate(const std::string& address, const CommandOptions& options) {
  Gate gate;
  gate.address = address;
  if (options.gateType) {
    gate.gateType = *options.gateType;
    gate.typeGiven = true;
  }
  return gate;
}

void PrintFailure(const CommandOptions& options, const DriverSession& session,
                  const std::string& action, const std::string& address, const Outcome& outcome) {
  std::fprintf(options.err, "%s\n",
               FailureLine(action, address, outcome, session.capturesLog(), session.stationMap()).c_str());
}

std::string ShownValue(const Gate& gate, const GateValue& value) {
  std::string text = FormatValue(value);
  if (gate.fields.kind == kKindStatus) text += " (" + DescribeFlags(static_cast<uint32_t>(value.integer)) + ")";
  return text;
}

// A failed request in the --json forms: `result` is the driver's answer (or
// 1 for a request kesta refuses as the driver would), null for a usage error
// found before the driver was called; `exitCode` is the exit code it gives;
// `meanings` the status numbers of `error` in words; `interrupted` marks a
// request Ctrl-C or SIGTERM stopped.
Json FailureJson(const std::string& address, const Outcome& outcome, const std::string& stationMap) {
  Json j;
  j["address"] = address;
  j["ok"] = false;
  j["result"] = outcome.result;
  j["exitCode"] = outcome.interrupted ? kExitInterrupted : ExitCodeFor(outcome.result);
  j["error"] = TextToJson(outcome.reason);
  if (outcome.interrupted) j["interrupted"] = true;
  Json meanings = Json::array();
  for (const NumberMeaning& m : FindMeanings(outcome.reason, stationMap)) {
    meanings.push_back(TextToJson(m.token + ": " + m.words));
  }
  if (!meanings.empty()) j["meanings"] = meanings;
  return j;
}

Json UsageFailureJson(const std::string& address, const std::string& reason) {
  Json j;
  j["address"] = address;
  j["ok"] = false;
  j["result"] = nullptr;
  j["exitCode"] = kExitUsage;
  j["error"] = reason;
  return j;
}

// Data-block bytes travel in whole words: an odd count would take a byte
// from outside the block, so the driver refuses it (writing) or fails on the
// answer (reading). Refused here as the driver refuses a write, before
// anything is sent.
constexpr char kOddByteCount[] = "byte blocks of a data block need an even count";

bool OddByteBlock(const Gate& gate, int64_t count) { return gate.fields.kind == kKindByte && count % 2 != 0; }

// The data bytes a block of `count` gates takes in one frame.
int64_t WireBytes(const GateFields& f, int64_t count) {
  switch (f.kind) {
    case kKindWord: return 2 * count;
    case kKindByte: return count + count % 2;  // whole data words
    case kKindDouble:
    case kKindFloat: return 4 * count;
    case kKindString: return count * static_cast<int64_t>(StringLength(f));
    default: return count;
  }
}

// A block must fit one frame; refused here before anything is sent. Empty
// when it fits, else why not.
std::string BlockTooLarge(const Gate& gate, int64_t count) {
  const int64_t bytes = WireBytes(gate.fields, count);
  if (bytes <= kMaxBlockBytes) return std::string();
  // The accepted range in gates of this kind: the most whose bytes fit.
  const int64_t perGate = WireBytes(gate.fields, 2) / 2;
  const int64_t most = perGate > 0 ? kMaxBlockBytes / perGate : 0;
  char text[160];
  std::snprintf(text, sizeof text,
                "a block carries at most %d data bytes, %lld gates need %lld (1 to %lld gates of this kind)",
                kMaxBlockBytes, static_cast<long long>(count), static_cast<long long>(bytes),
                static_cast<long long>(most));
  return text;
}

const char* ElementWords(const Gate& gate, int32_t count) {
  const bool one = count == 1;
  switch (gate.fields.kind) {
    case kKindWord: return one ? "data word" : "data words";
    case kKindDouble: return one ? "double word" : "double words";
    case kKindFloat: return one ? "S5 float" : "S5 floats";
    case kKindString: return one ? "string" : "strings";
    default: return one ? "byte" : "bytes";
  }
}

int ReadOneBlock(DriverSession& session, const std::string& address, int32_t count,
                 const CommandOptions& options, Json* json) {
  Gate gate = MakeGate(address, options);
  Outcome outcome = ParseGate(session, gate, true);
  const size_t element = BlockElementSize(gate.fields);
  if (outcome.result == 0 && element == 0) outcome = Outcome{1, "a gate of this kind is not read as a block"};
  if (outcome.result == 0) {
    const std::string tooLarge = BlockTooLarge(gate, count);
    if (!tooLarge.empty()) {
      std::fprintf(options.err, "kesta: read '%s': %s\n", address.c_str(), tooLarge.c_str());
      if (json != nullptr) json->push_back(UsageFailureJson(address, tooLarge));
      return kExitUsage;
    }
    if (OddByteBlock(gate, count)) outcome = Outcome{1, kOddByteCount};
  }
  if (outcome.result == 0) {
    std::vector<uint8_t> buffer(static_cast<size_t>(count) * element, 0);
    outcome = ReadBlock(session, gate, count, buffer.data());
    if (outcome.result == 0) {
      if (json != nullptr) {
        Json j;
        j["address"] = address;
        j["ok"] = true;
        j["count"] = count;
        j["gate"] = FieldsToJson(gate);
        Json values = Json::array();
        for (int32_t i = 0; i < count; ++i) {
          values.push_back(ValueToJson(DecodeElement(gate.fields, gate.gateType, buffer.data(),
                                                     static_cast<size_t>(i))));
        }
        j["values"] = values;
        json->push_back(j);
      } else {
        std::fprintf(options.out, "%s: %d %s, %s\n", address.c_str(), count,
                     ElementWords(gate, count), DescribeLocation(gate.fields).c_str());
        constexpr int32_t kPerRow = 10;
        for (int32_t row = 0; row < count; row += kPerRow) {
          std::string line;
          for (int32_t i = row; i < count && i < row + kPerRow; ++i) {
            line += ' ';
            line += FormatValue(DecodeElement(gate.fields, gate.gateType, buffer.data(),
                                              static_cast<size_t>(i)));
          }
          std::fprintf(options.out, "%5d:%s\n", row, line.c_str());
        }
      }
      return kExitOk;
    }
  }
  PrintFailure(options, session, "read", address, outcome);
  if (json != nullptr) json->push_back(FailureJson(address, outcome, session.stationMap()));
  return ExitCodeFor(outcome.result);
}

// --values: one ADDRESS and its values, written as one block.
int WriteBlockValues(DriverSession& session, const std::string& address, const std::string& values,
                     const CommandOptions& options) {
  Gate gate = MakeGate(address, options);
  Outcome outcome = ParseGate(session, gate, true);
  if (outcome.result != 0) {
    PrintFailure(options, session, "write", address, outcome);
    return ExitCodeFor(outcome.result);
  }
  std::vector<std::string> items;
  std::string error;
  if (!SplitValueList(values, &items, &error)) {
    std::fprintf(options.err, "kesta: write '%s': --values: %s\n", address.c_str(), error.c_str());
    return kExitUsage;
  }
  const size_t element = BlockElementSize(gate.fields);
  if (element == 0) {
    std::fprintf(options.err, "kesta: write '%s': a gate of this kind is not written as a block\n",
                 address.c_str());
    return kExitRefused;
  }
  const std::string tooLarge = BlockTooLarge(gate, static_cast<int64_t>(items.size()));
  if (!tooLarge.empty()) {
    std::fprintf(options.err, "kesta: write '%s': %s\n", address.c_str(), tooLarge.c_str());
    return kExitUsage;
  }
  if (OddByteBlock(gate, static_cast<int64_t>(items.size()))) {
    PrintFailure(options, session, "write", address, Outcome{1, kOddByteCount});
    return kExitRefused;
  }
  std::vector<uint8_t> buffer(items.size() * element, 0);
  for (size_t i = 0; i < items.size(); ++i) {
    if (!EncodeElement(gate.fields, gate.gateType, items[i], buffer.data(), i, &error)) {
      std::fprintf(options.err, "kesta: write '%s': value %zu '%s': %s\n", address.c_str(), i + 1,
                   items[i].c_str(), error.c_str());
      return kExitUsage;
    }
  }
  const int32_t count = static_cast<int32_t>(items.size());
  outcome = WriteBlock(session, gate, count, buffer.data());
  if (outcome.result != 0 && outcome.reason.empty() && gate.fields.kind == kKindString) {
    outcome.reason = "string gates are written one at a time, not as a block";
  }
  if (outcome.result != 0) {
    PrintFailure(options, session, "write", address, outcome);
    return ExitCodeFor(outcome.result);
  }
  std::fprintf(options.out, "wrote %d %s to %s\n", count, ElementWords(gate, count),
               address.c_str());
  return kExitOk;
}

// ADDRESS=VALUE each.
int WriteSingles(DriverSession& session, const std::vector<std::string>& arguments,
                 const CommandOptions& options) {
  // Every gate is checked and every value parsed before anything is written,
  // so a typo in the last value leaves the controller as it was.
  struct Pending {
    Gate gate;
    uint8_t buffer[kSingleBufferSize] = {};
  };
  std::vector<Pending> pending(arguments.size());
  int exit = kExitOk;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const size_t equals = arguments[i].find('=');
    const std::string address = arguments[i].substr(0, equals);
    const std::string text = arguments[i].substr(equals + 1);
    pending[i].gate = MakeGate(address, options);
    const Outcome outcome = ParseGate(session, pending[i].gate, false);
    if (outcome.result != 0) {
      PrintFailure(options, session, "write", address, outcome);
      exit = WorseExit(exit, ExitCodeFor(outcome.result));
      continue;
    }
    std::string error;
    if (!EncodeSingle(pending[i].gate.fields, pending[i].gate.gateType, text, pending[i].buffer,
                      &error)) {
      std::fprintf(options.err, "kesta: write '%s': value '%s': %s\n", address.c_str(),
                   text.c_str(), error.c_str());
      exit = WorseExit(exit, kExitUsage);
    }
  }
  if (exit != kExitOk) {
    std::fprintf(options.err, "kesta: nothing written\n");
    return exit;
  }
  for (Pending& p : pending) {
    if (Interrupted()) return kExitInterrupted;
    const std::string shown = FormatValue(DecodeSingle(p.gate.fields, p.gate.gateType, p.buffer));
    const Outcome outcome = WriteGate(session, p.gate, p.buffer);
    exit = WorseExit(exit, ExitCodeFor(outcome.result));
    if (outcome.result != 0) {
      PrintFailure(options, session, "write", p.gate.address, outcome);
      continue;
    }
    std::fprintf(options.out, "wrote %s = %s\n", p.gate.address.c_str(), shown.c_str());
  }
  return exit;
}

// What the work area's station table holds for one defined station.
struct StationRow {
  uint32_t station;
  char mac[20];
  std::string tsap;
  int16_t readConn;
  int16_t writeConn;
  uint8_t flags;
};

std::string TsapText(const uint8_t* p) {
  return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), 8));
}

StationRow ReadStationRow(uint8_t* work, uint32_t s) {
  StationRow row{};
  row.station = s;
  const uint8_t* mac = kesta::StationMac(work, s);
  std::snprintf(row.mac, sizeof row.mac, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3],
                mac[4], mac[5]);
  row.tsap = TsapText(kesta::StationTsap(work, s));
  row.readConn = kesta::StationConn(work, s, kesta::Direction::Read);
  row.writeConn = kesta::StationConn(work, s, kesta::Direction::Write);
  row.flags = kesta::StationFlags(work, s);
  return row;
}

Json StationJson(const StationRow& row) {
  auto connection = [](int16_t c) { return c == kesta::kNoConnection ? Json(nullptr) : Json(c); };
  Json j;
  j["station"] = row.station;
  j["ethernetAddress"] = row.mac;
  j["tsap"] = TextToJson(row.tsap);
  j["readConnection"] = connection(row.readConn);
  j["writeConnection"] = connection(row.writeConn);
  j["flags"] = row.flags;
  j["flagNames"] = DescribeFlags(row.flags);
  return j;
}

std::string StationLine(const StationRow& row) {
  auto conn = [](int16_t c) { return c == kesta::kNoConnection ? std::string("-") : std::to_string(c); };
  char line[160];
  std::snprintf(line, sizeof line, "%02X       %s  '%s'  %-5s %-5s  0x%02X %s\n", row.station, row.mac,
                row.tsap.c_str(), conn(row.readConn).c_str(), conn(row.writeConn).c_str(), row.flags,
                DescribeFlags(row.flags).c_str());
  return line;
}

void PrintStatusJson(const DriverSession& session, uint8_t* work, const Json& stations,
                     const CommandOptions& options) {
  Json j;
  j["vpi"] = session.vpi();
  j["active"] = kesta::IsActive(work);
  j["timeoutMs"] = kesta::TimeoutMs(work);
  j["card"] = kesta::CardNumber(work);
  j["readTsap"] = TextToJson(TsapText(kesta::ReadTsap(work)));
  j["writeTsap"] = TextToJson(TsapText(kesta::WriteTsap(work)));
  j["stations"] = stations;
  PrintJson(options.out, j);
}

void PrintStatusText(const DriverSession& session, uint8_t* work, const std::string& table,
                     const CommandOptions& options) {
  std::fprintf(options.out, "VPI %u: %s, timeout %d ms, card %u, read TSAP '%s', write TSAP '%s'\n",
               session.vpi(), kesta::IsActive(work) ? "active" : "not active", kesta::TimeoutMs(work),
               kesta::CardNumber(work), TsapText(kesta::ReadTsap(work)).c_str(),
               TsapText(kesta::WriteTsap(work)).c_str());
  if (table.empty()) {
    std::fprintf(options.out, "no station defined\n");
  } else {
    std::fprintf(options.out, "STATION  ETHERNET ADDRESS   TSAP        READ  WRITE  FLAGS\n%s",
                 table.c_str());
  }
}

// One gate's line (or JSON element) of `read`.
void PrintRead(DriverSession& session, const Gate& gate, const Outcome& outcome, const uint8_t* buffer,
               const CommandOptions& options, Json* json) {
  if (outcome.result != 0) {
    PrintFailure(options, session, "read", gate.address, outcome);
    if (json != nullptr) json->push_back(FailureJson(gate.address, outcome, session.stationMap()));
    return;
  }
  const GateValue value = DecodeSingle(gate.fields, gate.gateType, buffer);
  if (json == nullptr) {
    std::fprintf(options.out, "%s = %s\n", gate.address.c_str(), ShownValue(gate, value).c_str());
    return;
  }
  Json j;
  j["address"] = gate.address;
  j["ok"] = true;
  j["gate"] = FieldsToJson(gate);
  j["value"] = ValueToJson(value);
  if (gate.fields.kind == kKindStatus) j["flags"] = DescribeFlags(static_cast<uint32_t>(value.integer));
  json->push_back(j);
}

// read --plan: each request and the gates it serves.
void PrintPlan(const std::vector<Gate>& gates, const ReadPlan& plan, const CommandOptions& options) {
  for (const PlanBlock& block : plan.blocks) {
    std::string line = DescribeBlock(block) + ":";
    for (const size_t i : block.gates) line += " " + gates[i].address;
    std::fprintf(options.out, "%s\n", line.c_str());
  }
  std::fprintf(options.out, "%zu gate(s) in %zu request(s)\n", gates.size(), plan.Requests());
}

// The gates checked one by one, then read by a plan; each printed in the
// order given, as a single read of it would have shown it.
int ReadGates(DriverSession& session, const std::vector<std::string>& addresses, const CommandOptions& options,
              Json* json) {
  std::vector<Gate> gates;
  std::vector<Outcome> checks;
  std::vector<Gate> good;
  for (const std::string& address : addresses) {
    gates.push_back(MakeGate(address, options));
    checks.push_back(ParseGate(session, gates.back(), false));
    if (checks.back().result == 0) good.push_back(gates.back());
  }
  ReadPlan plan = PlanReads(good, PlanOptions{options.maxGapWords, kMaxPlanWords});
  if (options.showPlan) {
    PrintPlan(good, plan, options);
    int exit = kExitOk;
    for (size_t i = 0; i < gates.size(); ++i) {
      if (checks[i].result != 0) PrintFailure(options, session, "read", gates[i].address, checks[i]);
      exit = WorseExit(exit, ExitCodeFor(checks[i].result));
    }
    return exit;
  }
  // Each gate is printed as soon as it and every gate before it was read.
  std::vector<PlannedRead> reads;
  int exit = kExitOk;
  size_t shown = 0;
  size_t readShown = 0;
  bool cut = false;
  auto showReady = [&] {
    for (; shown < gates.size() && !cut; ++shown) {
      const bool checked = checks[shown].result == 0;
      if (checked && !reads[readShown].done) return;
      const PlannedRead* read = checked ? &reads[readShown++] : nullptr;
      // What was read before Ctrl-C is still printed, as valid JSON.
      cut = read != nullptr && read->outcome.interrupted;
      if (cut) return;
      const Outcome& outcome = checked ? read->outcome : checks[shown];
      exit = WorseExit(exit, ExitCodeFor(outcome.result));
      PrintRead(session, gates[shown], outcome, checked ? read->buffer : nullptr, options, json);
    }
  };
  ReadPlanned(session, good, &plan, &reads, showReady);
  showReady();
  if (cut) return kExitInterrupted;
  return Interrupted() ? kExitInterrupted : exit;
}

}  // namespace

int RunParse(DriverSession& session, const std::vector<std::string>& addresses, bool block,
             const CommandOptions& options) {
  int exit = kExitOk;
  Json json = Json::array();
  for (const std::string& address : addresses) {
    if (Interrupted()) {
      exit = kExitInterrupted;
      break;
    }
    Gate gate = MakeGate(address, options);
    const Outcome outcome = ParseGate(session, gate, block);
    exit = WorseExit(exit, ExitCodeFor(outcome.result));
    if (options.json) {
      if (outcome.result != 0) {
        json.push_back(FailureJson(address, outcome, session.stationMap()));
        continue;
      }
      Json j;
      j["address"] = address;
      j["ok"] = true;
      j["gate"] = FieldsToJson(gate);
      if (!outcome.reason.empty()) j["warning"] = TextToJson(outcome.reason);
      json.push_back(j);
      continue;
    }
    if (outcome.result != 0) {
      std::fprintf(options.out, "%-12s %s: %s\n", address.c_str(),
                   ResultWords(outcome.result).c_str(),
                   outcome.reason.empty() ? "the driver gave no reason" : outcome.reason.c_str());
      continue;
    }
    const GateFields& f = gate.fields;
    std::fprintf(options.out,
                 "%-12s %s: %s; width %d, type %s  [kind '%c' station %d s5Address 0x%08X bit %d]%s%s\n",
                 address.c_str(), KindName(f.kind), DescribeLocation(f).c_str(), f.width,
                 GateTypeNameFor(f, gate.gateType).c_str(), static_cast<char>(f.kind), f.station,
                 static_cast<uint32_t>(f.s5Address), f.bit, outcome.reason.empty() ? "" : "  note: ",
                 outcome.reason.c_str());
  }
  if (options.json) PrintJson(options.out, json);
  return exit;
}

int RunRead(DriverSession& session, const std::vector<std::string>& addresses,
            std::optional<int32_t> count, const CommandOptions& options) {
  Json json = Json::array();
  const int exit = count ? ReadOneBlock(session, addresses.front(), *count, options, options.json ? &json : nullptr)
                         : ReadGates(session, addresses, options, options.json ? &json : nullptr);
  if (options.json) PrintJson(options.out, json);
  return exit;
}

int RunWrite(DriverSession& session, const std::vector<std::string>& arguments,
             const std::optional<std::string>& values, const CommandOptions& options) {
  if (values) return WriteBlockValues(session, arguments.front(), *values, options);
  return WriteSingles(session, arguments, options);
}

int RunStatus(DriverSession& session, const CommandOptions& options) {
  uint8_t* work = session.work();
  if (session.workSize() < kesta::kWorkAreaSize) {
    std::fprintf(options.err, "kesta: status: the work area of %zu bytes has no station table\n",
                 session.workSize());
    return kExitCommFailed;
  }
  Json stations = Json::array();
  std::string table;
  for (uint32_t s = 0; s < kesta::kStationCount; ++s) {
    if ((kesta::StationFlags(work, s) & kesta::STATION_DEFINED) == 0) continue;
    const StationRow row = ReadStationRow(work, s);
    stations.push_back(StationJson(row));
    table += StationLine(row);
  }
  if (options.json) {
    PrintStatusJson(session, work, stations, options);
  } else {
    PrintStatusText(session, work, table, options);
  }
  return kExitOk;
}

}  // namespace kestatool
