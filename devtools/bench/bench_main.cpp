// h1tcp_bench: what a transaction through VpiMain and the card library costs
// against a raw ISO-on-TCP client doing byte-identical exchanges with the
// same simulator. Both run in this process, round by round interleaved (the
// one that goes first alternates), so that both see the same machine.
//
//   h1tcp_bench [--rounds N] [--json] [--only NAME] [--path driver|raw|both]
//
// The raw client's frames are the driver's own: a relay between driver and
// simulator keeps what the driver sent for each operation, and the raw
// client sends exactly those bytes on connections opened with the driver's
// own connection requests.
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture_proxy.h"
#include "child_process.h"
#include "driver_path.h"
#include "raw_client.h"

namespace bench {
namespace {

struct Options {
  int rounds = 2000;
  bool json = false;
  std::string only;
  bool driver = true;
  bool raw = true;
};

// One operation: what the driver does, and the exchanges it makes.
struct Operation {
  std::string name;
  int stations = 1;  // the cold start it belongs to
  std::function<bool()> driver;
  // One list of exchanges per sample (the station sweep cycles through them).
  std::vector<std::vector<Exchange>> exchanges;
  std::vector<double> driverUs;
  std::vector<double> rawUs;
  int failures = 0;
};

struct Stats {
  double median, p90, p99;
};

Stats StatsOf(std::vector<double> v) {
  if (v.empty()) return {0, 0, 0};
  std::sort(v.begin(), v.end());
  auto at = [&v](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))]; };
  return {at(0.5), at(0.9), at(0.99)};
}

double Microseconds(const std::function<bool()>& f, bool* ok) {
  const auto t0 = std::chrono::steady_clock::now();
  *ok = f();
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::micro>(t1 - t0).count();
}

std::string Machine() {
  std::string cpu = "unknown CPU";
  std::ifstream info("/proc/cpuinfo");
  for (std::string line; std::getline(info, line);) {
    if (line.rfind("model name", 0) == 0) {
      cpu = line.substr(line.find(':') + 2);
      break;
    }
  }
  utsname u{};
  uname(&u);
  return cpu + ", " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " CPUs, " + u.sysname + " " + u.release;
}

std::string StationGate(int station) {
  char text[16];
  std::snprintf(text, sizeof text, "%02X0A005", station);
  return text;
}

// What one cold start's operations use: the driver, its gates parsed once
// and the buffers.
struct Group {
  explicit Group(int count) : stations(count), gates(static_cast<size_t>(count) + 4) { bitBuffer[0] = 1; }
  int stations;
  DriverPath driver;
  // Single read, block read, block write and bit, then one gate a station.
  std::vector<DriverPath::Gate> gates;
  std::vector<uint8_t> readBuffer = std::vector<uint8_t>(2 * 2072 + 64);
  std::vector<uint8_t> writeBuffer = std::vector<uint8_t>(2 * 300 + 64, 0x5A);
  std::vector<uint8_t> bitBuffer = std::vector<uint8_t>(64, 0);
  int station = 0;  // the station sweep's next one, 0 for station 01
  DriverPath::Gate* GateOfStation(int s) { return &gates[3 + static_cast<size_t>(s)]; }
};

bool IsStationSweep(const Operation& op) { return op.name.rfind("stations", 0) == 0; }

// Parses every gate and gives the fixed operations their driver call.
bool PrepareGates(Group& g, const std::vector<Operation*>& ops) {
  if (!g.driver.Prepare("010A005", 0, 1, false, &g.gates[0]) ||
      !g.driver.Prepare("010A000", 0, 2072, true, &g.gates[1]) ||
      !g.driver.Prepare("010A000", 0, 300, true, &g.gates[2]) ||
      !g.driver.Prepare("010A005F", 6, 1, false, &g.gates[3])) {
    std::fprintf(stderr, "h1tcp_bench: the driver refused a gate\n");
    return false;
  }
  for (int s = 1; s <= g.stations; ++s) {
    if (!g.driver.Prepare(StationGate(s), 0, 1, false, g.GateOfStation(s))) return false;
  }
  for (Operation* op : ops) {
    if (op->name == "single read") op->driver = [&g] { return g.driver.Read(&g.gates[0], g.readBuffer.data()) == 0; };
    else if (op->name == "block read 2072 words") op->driver = [&g] { return g.driver.Read(&g.gates[1], g.readBuffer.data()) == 0; };
    else if (op->name == "block write 300 words") op->driver = [&g] { return g.driver.Write(&g.gates[2], g.writeBuffer.data()) == 0; };
    else if (op->name == "bit write") op->driver = [&g] { return g.driver.Write(&g.gates[3], g.bitBuffer.data()) == 0; };
  }
  return true;
}

// Every operation once to open the connections, then once more to keep
// its exchanges.
bool CaptureExchanges(Group& g, CaptureProxy& proxy, const std::vector<Operation*>& ops) {
  auto capture = [&proxy](const std::function<bool()>& f, std::vector<Exchange>* out) {
    if (!f() || !f()) return false;
    const size_t mark = proxy.count();
    if (!f()) return false;
    for (int i = 0; i < 200 && proxy.count() == mark; ++i) usleep(1000);
    *out = proxy.Since(mark);
    return !out->empty();
  };
  for (Operation* op : ops) {
    if (IsStationSweep(*op)) {
      for (int s = 1; s <= g.stations; ++s) {
        std::vector<Exchange> e;
        DriverPath::Gate* gate = g.GateOfStation(s);
        if (!capture([&] { return g.driver.Read(gate, g.readBuffer.data()) == 0; }, &e)) return false;
        op->exchanges.push_back(e);
      }
    } else {
      std::vector<Exchange> e;
      if (!capture(op->driver, &e)) {
        std::fprintf(stderr, "h1tcp_bench: %s failed through the relay\n", op->name.c_str());
        return false;
      }
      op->exchanges.push_back(e);
    }
  }
  return true;
}

// A cold start through the relay; `requests` gets the driver's connection
// requests.
bool CaptureThroughRelay(Group& g, uint16_t simPort, const std::vector<Operation*>& ops,
                         std::vector<std::vector<uint8_t>>* requests) {
  CaptureProxy proxy(simPort);
  if (g.driver.Start(g.stations, proxy.port()) != 0) return false;
  if (!PrepareGates(g, ops) || !CaptureExchanges(g, proxy, ops)) return false;
  usleep(20000);
  *requests = proxy.connectionRequests();
  g.driver.End();
  return true;
}

// The driver's connections open again; every raw exchange once.
void WarmUp(const Options& o, Group& g, RawClient& raw, const std::vector<Operation*>& ops) {
  for (Operation* op : ops) {
    if (o.raw) {
      for (const std::vector<Exchange>& e : op->exchanges) raw.Run(e);
    }
    for (int s = 0; s < g.stations; ++s) {
      g.station = s;
      op->driver();
      if (!IsStationSweep(*op)) break;
    }
  }
}

// Each round runs every operation through both paths, the one that goes
// first alternating.
void MeasureRounds(const Options& o, Group& g, RawClient& raw, const std::vector<Operation*>& ops) {
  for (int r = 0; r < o.rounds; ++r) {
    for (Operation* op : ops) {
      g.station = r % static_cast<int>(op->exchanges.size());
      const std::vector<Exchange>& e = op->exchanges[static_cast<size_t>(g.station)];
      auto runRaw = [&] { return raw.Run(e); };
      for (int k = 0; k < 2; ++k) {
        const bool driverTurn = (k == 0) == (r % 2 == 0);
        if (driverTurn && !o.driver) continue;
        if (!driverTurn && !o.raw) continue;
        bool ok = false;
        const double us = Microseconds(driverTurn ? op->driver : std::function<bool()>(runRaw), &ok);
        (driverTurn ? op->driverUs : op->rawUs).push_back(us);
        if (!ok) ++op->failures;
      }
    }
  }
}

// One cold start with `stations` stations: capture through the relay,
// then measure against the simulator directly.
bool RunGroup(const Options& o, uint16_t simPort, int stations, std::vector<Operation*> ops) {
  Group g(stations);
  if (!g.driver.ok()) {
    std::fprintf(stderr, "h1tcp_bench: cannot load %s\n", KESTA_PATH);
    return false;
  }
  std::vector<std::vector<uint8_t>> requests;
  if (!CaptureThroughRelay(g, simPort, ops, &requests)) return false;

  RawClient raw;
  if (o.raw && !raw.Open(simPort, requests)) {
    std::fprintf(stderr, "h1tcp_bench: the raw client could not connect\n");
    return false;
  }
  if (g.driver.Start(stations, simPort) != 0) return false;
  for (Operation* op : ops) {
    if (IsStationSweep(*op)) {
      op->driver = [&g] { return g.driver.Read(g.GateOfStation(g.station % g.stations + 1), g.readBuffer.data()) == 0; };
    }
  }
  WarmUp(o, g, raw, ops);
  MeasureRounds(o, g, raw, ops);
  g.driver.End();
  return true;
}

// -1 when the run goes on, else the exit status of a usage error.
int ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--json") o->json = true;
    else if (a == "--rounds" && i + 1 < argc) o->rounds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--only" && i + 1 < argc) o->only = argv[++i];
    else if (a == "--path" && i + 1 < argc) {
      const std::string p = argv[++i];
      o->driver = p != "raw";
      o->raw = p != "driver";
    } else {
      std::fprintf(stderr,
                   "usage: h1tcp_bench [--rounds N] [--json] [--only NAME] [--path driver|raw|both]\n"
                   "names: single-read block-read block-write bit-write stations-1 stations-16 stations-200\n");
      return 64;
    }
  }
  return -1;
}

// The operations `--only` leaves, every one when it is not given.
std::vector<std::unique_ptr<Operation>> SelectOperations(const std::string& only) {
  struct Named {
    const char* key;
    const char* name;
    int stations;
  };
  static const Named kAll[] = {{"single-read", "single read", 1},         {"block-read", "block read 2072 words", 1},
                               {"block-write", "block write 300 words", 1}, {"bit-write", "bit write", 1},
                               {"stations-1", "stations 1", 1},            {"stations-16", "stations 16", 16},
                               {"stations-200", "stations 200", 200}};
  std::vector<std::unique_ptr<Operation>> ops;
  for (const Named& n : kAll) {
    if (!only.empty() && only != n.key) continue;
    auto op = std::make_unique<Operation>();
    op->name = n.name;
    op->stations = n.stations;
    ops.push_back(std::move(op));
  }
  return ops;
}

// One cold start for each station count that has operations.
bool RunGroups(const Options& o, const std::vector<std::unique_ptr<Operation>>& ops) {
  posix_test::SimProcess sim;
  if (!sim.Start({"--db", "10=4096"}, posix_test::Stream::Memory(), posix_test::Stream::Memory())) {
    std::fprintf(stderr, "h1tcp_bench: the simulator did not start\n");
    return false;
  }
  for (int stations : {1, 16, 200}) {
    std::vector<Operation*> group;
    for (const auto& op : ops) {
      if (op->stations == stations) group.push_back(op.get());
    }
    if (group.empty()) continue;
    if (!RunGroup(o, sim.port(), stations, group)) {
      sim.Stop();
      return false;
    }
  }
  sim.Stop();
  return true;
}

// The table or the JSON of the figures; returns the count of failed operations.
int PrintReport(const Options& o, const std::vector<std::unique_ptr<Operation>>& ops) {
  int failures = 0;
  const std::string machine = Machine();
  if (o.json) {
    std::printf("{\"machine\": \"%s\", \"rounds\": %d, \"operations\": [", machine.c_str(), o.rounds);
  } else {
    std::printf("machine: %s\nrounds: %d (microseconds per operation)\n\n", machine.c_str(), o.rounds);
    std::printf("%-22s %10s %10s %10s   %10s %10s %10s   %6s\n", "operation", "driver med", "p90", "p99",
                "raw med", "p90", "p99", "ratio");
  }
  bool first = true;
  for (const auto& op : ops) {
    const Stats d = StatsOf(op->driverUs);
    const Stats r = StatsOf(op->rawUs);
    const double ratio = r.median > 0 ? d.median / r.median : 0;
    failures += op->failures;
    if (o.json) {
      std::printf("%s\n  {\"name\": \"%s\", \"driver\": {\"median_us\": %.2f, \"p90_us\": %.2f, \"p99_us\": %.2f}, "
                  "\"raw\": {\"median_us\": %.2f, \"p90_us\": %.2f, \"p99_us\": %.2f}, \"ratio\": %.3f, \"failures\": %d}",
                  first ? "" : ",", op->name.c_str(), d.median, d.p90, d.p99, r.median, r.p90, r.p99, ratio,
                  op->failures);
    } else {
      std::printf("%-22s %10.1f %10.1f %10.1f   %10.1f %10.1f %10.1f   %6.3f%s\n", op->name.c_str(), d.median,
                  d.p90, d.p99, r.median, r.p90, r.p99, ratio, op->failures ? "  FAILURES" : "");
    }
    first = false;
  }
  if (o.json) std::printf("\n]}\n");
  return failures;
}

int Main(int argc, char** argv) {
  Options o;
  if (const int rc = ParseOptions(argc, argv, &o); rc >= 0) return rc;
  const std::vector<std::unique_ptr<Operation>> ops = SelectOperations(o.only);
  if (ops.empty()) {
    std::fprintf(stderr, "h1tcp_bench: no operation '%s'\n", o.only.c_str());
    return 64;
  }
  if (!RunGroups(o, ops)) return 1;
  const int failures = PrintReport(o, ops);
  if (failures != 0) {
    std::fprintf(stderr, "h1tcp_bench: %d operations failed\n", failures);
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) { return bench::Main(argc, argv); }
