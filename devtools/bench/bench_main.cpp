// h1tcp_bench: what a transaction through VpiMain and the card library costs
// against a raw ISO-on-TCP client doing byte-identical exchanges with the
// same simulator, and the same over plain TCP against a raw plain-TCP
// client sending the same requests. Both run in this process, round by round interleaved (the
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
#include "kesta_version.h"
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
  std::string what;  // the driver's operation: the name without the transport
  const Operation* isoTwin = nullptr;  // plain TCP: the same over ISO-on-TCP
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

// The gates of a cold start, parsed once, and the buffers of their values.
struct Gates {
  std::vector<DriverPath::Gate> gates;
  std::vector<uint8_t> readBuffer = std::vector<uint8_t>(2 * 2072 + 64);
  std::vector<uint8_t> writeBuffer = std::vector<uint8_t>(2 * 300 + 64, 0x5A);
  std::vector<uint8_t> bitBuffer = std::vector<uint8_t>(64, 0);
};

// The single, block, write and bit gates, then one a station.
bool PrepareGates(DriverPath& driver, int stations, Gates* g) {
  g->gates.resize(static_cast<size_t>(stations) + 4);
  g->bitBuffer[0] = 1;
  if (!driver.Prepare("010A005", 0, 1, false, &g->gates[0]) || !driver.Prepare("010A000", 0, 2072, true, &g->gates[1]) ||
      !driver.Prepare("010A000", 0, 300, true, &g->gates[2]) || !driver.Prepare("010A005F", 6, 1, false, &g->gates[3])) {
    std::fprintf(stderr, "h1tcp_bench: the driver refused a gate\n");
    return false;
  }
  for (int s = 1; s <= stations; ++s) {
    if (!driver.Prepare(StationGate(s), 0, 1, false, &g->gates[3 + static_cast<size_t>(s)])) return false;
  }
  return true;
}

// What the driver does for the operations of one station.
void BindDriver(DriverPath& driver, Gates& g, Operation* op) {
  DriverPath::Gate* gate = &g.gates[0];
  uint8_t* buffer = g.readBuffer.data();
  bool write = false;
  if (op->what == "block read 2072 words") gate = &g.gates[1];
  if (op->what == "block write 300 words") gate = &g.gates[2], buffer = g.writeBuffer.data(), write = true;
  if (op->what == "bit write") gate = &g.gates[3], buffer = g.bitBuffer.data(), write = true;
  op->driver = [&driver, gate, buffer, write] {
    return (write ? driver.Write(gate, buffer) : driver.Read(gate, buffer)) == 0;
  };
}

// Rounds of every operation, the driver and the raw client interleaved
// (which goes first alternates). `station` tells the station sweep whose
// turn it is.
void MeasureRounds(const Options& o, const std::vector<Operation*>& ops,
                   const std::function<bool(const std::vector<Exchange>&)>& raw, int* station) {
  for (int r = 0; r < o.rounds; ++r) {
    for (Operation* op : ops) {
      *station = r % static_cast<int>(op->exchanges.size());
      const std::vector<Exchange>& e = op->exchanges[static_cast<size_t>(*station)];
      auto runRaw = [&] { return raw(e); };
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

// Runs `f` twice to open the connections, then once more and keeps the
// exchanges the relay saw for that last run.
bool CaptureOne(CaptureProxy& proxy, const std::function<bool()>& f, std::vector<Exchange>* out) {
  if (!f() || !f()) return false;
  const size_t mark = proxy.count();
  if (!f()) return false;
  for (int i = 0; i < 200 && proxy.count() == mark; ++i) usleep(1000);
  *out = proxy.Since(mark);
  return !out->empty();
}

// Every operation's exchanges, through a relay in front of the simulator
// (the station sweep: one list a station), and the connection requests the
// raw client repeats.
bool CaptureExchanges(DriverPath& driver, Gates& fixtures, int stations, uint16_t simPort,
                      const std::vector<Operation*>& ops, std::vector<std::vector<uint8_t>>* requests) {
  CaptureProxy proxy(simPort);
  if (driver.Start(stations, proxy.port()) != 0 || !PrepareGates(driver, stations, &fixtures)) return false;
  for (Operation* op : ops) BindDriver(driver, fixtures, op);
  for (Operation* op : ops) {
    if (op->name.rfind("stations", 0) == 0) {
      for (int s = 1; s <= stations; ++s) {
        std::vector<Exchange> e;
        DriverPath::Gate* g = &fixtures.gates[3 + static_cast<size_t>(s)];
        uint8_t* buffer = fixtures.readBuffer.data();
        if (!CaptureOne(proxy, [&] { return driver.Read(g, buffer) == 0; }, &e)) return false;
        op->exchanges.push_back(e);
      }
      continue;
    }
    std::vector<Exchange> e;
    if (!CaptureOne(proxy, op->driver, &e)) {
      std::fprintf(stderr, "h1tcp_bench: %s failed through the relay\n", op->name.c_str());
      return false;
    }
    op->exchanges.push_back(e);
  }
  usleep(20000);
  *requests = proxy.connectionRequests();
  driver.End();
  return true;
}

// The station sweep reads the gate of the station whose turn it is; then
// every operation once, so the driver's connections open again and the raw
// client has sent each exchange.
void WarmUp(const Options& o, DriverPath& driver, Gates& fixtures, int stations, const std::vector<Operation*>& ops,
            RawClient& raw, int* station) {
  for (Operation* op : ops) {
    if (op->name.rfind("stations", 0) != 0) continue;
    op->driver = [&driver, station, stations, &fixtures] {
      DriverPath::Gate* g = &fixtures.gates[3 + static_cast<size_t>(*station % stations + 1)];
      return driver.Read(g, fixtures.readBuffer.data()) == 0;
    };
  }
  for (Operation* op : ops) {
    if (o.raw) {
      for (const std::vector<Exchange>& e : op->exchanges) raw.Run(e);
    }
    for (int s = 0; s < stations; ++s) {
      *station = s;
      op->driver();
      if (op->name.rfind("stations", 0) != 0) break;
    }
  }
}

// One cold start with `stations` stations: capture through the relay,
// then measure against the simulator directly.
bool RunGroup(const Options& o, uint16_t simPort, int stations, std::vector<Operation*> ops) {
  DriverPath driver;
  if (!driver.ok()) {
    std::fprintf(stderr, "h1tcp_bench: cannot load %s\n", KESTA_PATH);
    return false;
  }
  Gates fixtures;
  std::vector<std::vector<uint8_t>> requests;
  if (!CaptureExchanges(driver, fixtures, stations, simPort, ops, &requests)) return false;
  RawClient raw;
  if (o.raw && !raw.Open(simPort, requests)) {
    std::fprintf(stderr, "h1tcp_bench: the raw client could not connect\n");
    return false;
  }
  if (driver.Start(stations, simPort) != 0) return false;
  int station = 0;
  WarmUp(o, driver, fixtures, stations, ops, raw, &station);
  MeasureRounds(o, ops, [&raw](const std::vector<Exchange>& e) { return raw.Run(e); }, &station);
  driver.End();
  return true;
}

// The one-station operations over plain TCP: the driver with a plain-TCP
// map line, the raw client sending the requests of the ISO-on-TCP
// exchanges (their TPKT and DT headers taken off) on connections of its own.
bool RunPlainGroup(const Options& o, uint16_t plainPort, const std::vector<Operation*>& ops) {
  DriverPath driver;
  Gates g;
  if (!driver.ok() || driver.Start(1, plainPort, true) != 0 || !PrepareGates(driver, 1, &g)) return false;
  size_t connections = 0;
  for (Operation* op : ops) {
    BindDriver(driver, g, op);
    if (op->isoTwin == nullptr || op->isoTwin->exchanges.empty()) return false;
    op->exchanges.assign(1, {});
    for (const Exchange& e : op->isoTwin->exchanges[0]) {
      op->exchanges[0].push_back(WithoutTpkt(e));
      connections = std::max(connections, static_cast<size_t>(e.connection) + 1);
    }
  }
  RawPlainClient raw;
  if (o.raw && !raw.Open(plainPort, connections)) {
    std::fprintf(stderr, "h1tcp_bench: the raw plain-TCP client could not connect\n");
    return false;
  }
  // Warm-up: the driver's connections open; every raw exchange once.
  for (Operation* op : ops) {
    if (o.raw) raw.Run(op->exchanges[0]);
    op->driver();
  }
  int station = 0;
  MeasureRounds(o, ops, [&raw](const std::vector<Exchange>& e) { return raw.Run(e); }, &station);
  driver.End();
  return true;
}

// The command line into `o`; false after the usage text.
bool ParseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--json") o->json = true;
    else if (a == "--version") {
      std::printf("h1tcp_bench %s\n", KESTA_VERSION);
      std::exit(0);
    } else if (a == "--rounds" && i + 1 < argc) o->rounds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--only" && i + 1 < argc) o->only = argv[++i];
    else if (a == "--path" && i + 1 < argc) {
      const std::string p = argv[++i];
      o->driver = p != "raw";
      o->raw = p != "driver";
    } else {
      std::fprintf(stderr,
                   "usage: h1tcp_bench [--rounds N] [--json] [--only NAME] [--path driver|raw|both]\n"
                   "names: single-read block-read block-write bit-write stations-1 stations-16 stations-200\n"
                   "       plain-single-read plain-block-read plain-block-write plain-bit-write\n");
      return false;
    }
  }
  return true;
}

// The operations asked for; the one-station operations again over plain
// TCP, each beside the ISO-on-TCP operation whose requests its raw client
// sends.
void ChooseOperations(const Options& o, std::vector<std::unique_ptr<Operation>>* ops,
                      std::vector<std::unique_ptr<Operation>>* plainOps) {
  struct Named {
    const char* key;
    const char* name;
    int stations;
  };
  const Named all[] = {{"single-read", "single read", 1},         {"block-read", "block read 2072 words", 1},
                       {"block-write", "block write 300 words", 1}, {"bit-write", "bit write", 1},
                       {"stations-1", "stations 1", 1},            {"stations-16", "stations 16", 16},
                       {"stations-200", "stations 200", 200}};
  constexpr const char* kPlain = "plain-";
  for (const Named& n : all) {
    const bool plainToo = n.stations == 1 && std::string(n.key).rfind("stations", 0) != 0;
    const bool plainAsked = plainToo && (o.only.empty() || o.only == kPlain + std::string(n.key));
    if (!o.only.empty() && o.only != n.key && !plainAsked) continue;
    auto op = std::make_unique<Operation>();
    op->name = op->what = n.name;
    op->stations = n.stations;
    if (plainAsked) {
      auto plain = std::make_unique<Operation>();
      plain->name = std::string("plain: ") + n.name;
      plain->what = n.name;
      plain->isoTwin = op.get();
      plainOps->push_back(std::move(plain));
    }
    ops->push_back(std::move(op));
  }
}

// Every group of operations against one simulator: ISO-on-TCP by the
// number of stations, then plain TCP.
bool RunAll(const Options& o, const std::vector<std::unique_ptr<Operation>>& ops,
            const std::vector<std::unique_ptr<Operation>>& plainOps) {
  posix_test::SimProcess sim;
  const std::vector<uint16_t> plainPorts =
      sim.Start({"--db", "10=4096", "--tcp", "127.0.0.1:0"}, posix_test::Stream::Memory(),
                posix_test::Stream::Memory())
          ? sim.PlainTcpPorts(1)
          : std::vector<uint16_t>{};
  if (plainPorts.empty()) {
    std::fprintf(stderr, "h1tcp_bench: the simulator did not start\n");
    return false;
  }
  bool ok = true;
  for (int stations : {1, 16, 200}) {
    std::vector<Operation*> group;
    for (auto& op : ops) {
      if (op->stations == stations) group.push_back(op.get());
    }
    if (ok && !group.empty()) ok = RunGroup(o, sim.port(), stations, group);
  }
  std::vector<Operation*> plainGroup;
  for (auto& op : plainOps) plainGroup.push_back(op.get());
  if (ok && !plainGroup.empty() && !RunPlainGroup(o, plainPorts[0], plainGroup)) {
    std::fprintf(stderr, "h1tcp_bench: the plain-TCP operations failed\n");
    ok = false;
  }
  sim.Stop();
  return ok;
}

// The table (or JSON) of every operation; the number of failed operations.
int Report(const Options& o, const std::vector<std::unique_ptr<Operation>>& ops) {
  int failures = 0;
  const std::string machine = Machine();
  if (o.json) {
    std::printf("{\"machine\": \"%s\", \"rounds\": %d, \"operations\": [", machine.c_str(), o.rounds);
  } else {
    std::printf("machine: %s\nrounds: %d (microseconds per operation)\n\n", machine.c_str(), o.rounds);
    std::printf("%-28s %10s %10s %10s   %10s %10s %10s   %6s\n", "operation", "driver med", "p90", "p99",
                "raw med", "p90", "p99", "ratio");
  }
  bool first = true;
  for (auto& op : ops) {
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
      std::printf("%-28s %10.1f %10.1f %10.1f   %10.1f %10.1f %10.1f   %6.3f%s\n", op->name.c_str(), d.median,
                  d.p90, d.p99, r.median, r.p90, r.p99, ratio, op->failures ? "  FAILURES" : "");
    }
    first = false;
  }
  if (o.json) std::printf("\n]}\n");
  return failures;
}

int Main(int argc, char** argv) {
  Options o;
  if (!ParseArgs(argc, argv, &o)) return 64;
  std::vector<std::unique_ptr<Operation>> ops;
  std::vector<std::unique_ptr<Operation>> plainOps;
  ChooseOperations(o, &ops, &plainOps);
  if (ops.empty()) {
    std::fprintf(stderr, "h1tcp_bench: no operation '%s'\n", o.only.c_str());
    return 64;
  }
  if (!RunAll(o, ops, plainOps)) return 1;
  for (auto& op : plainOps) ops.push_back(std::move(op));
  if (const int failures = Report(o, ops); failures != 0) {
    std::fprintf(stderr, "h1tcp_bench: %d operations failed\n", failures);
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) { return bench::Main(argc, argv); }
