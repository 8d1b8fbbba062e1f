// kesta-mqtt under load: 200 gates on 16 stations over 4 VPIs, polled every
// 100 ms, against four simulators and a real broker. Words change in the
// simulators' memory at a steady rate; mosquitto_sub stamps each message as
// it arrives. Prints the publish latency (a change in a simulator to its
// message at mosquitto_sub: median, p99, max), the cycles each VPI ran and
// how many poll slots they missed. Exits 1 when a change never arrived or
// more cycles were missed than --max-missed-percent allows.
#include <time.h>

#include <ctime>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "mqtt_test_support.h"

namespace {

using mqtt_test::Arrival;
using mqtt_test::Percentile;
using mqtt_test::TakeLines;

int64_t RealtimeNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

struct Options {
  int seconds = 20;
  int rate = 40;  // changes a second
  int gates = 200;
  int stations = 16;
  int vpis = 4;
  int pollMs = 100;
  double maxMissedPercent = 0;
};

bool ParseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
    if (a == "--seconds") o->seconds = std::atoi(v);
    else if (a == "--rate") o->rate = std::atoi(v);
    else if (a == "--gates") o->gates = std::atoi(v);
    else if (a == "--stations") o->stations = std::atoi(v);
    else if (a == "--vpis") o->vpis = std::atoi(v);
    else if (a == "--poll-ms") o->pollMs = std::atoi(v);
    else if (a == "--max-missed-percent") o->maxMissedPercent = std::atof(v);
    else return false;
  }
  return o->seconds > 0 && o->seconds <= 3600 && o->rate > 0 && o->rate <= 1000 && o->vpis > 0 &&
         o->vpis <= 9 && o->stations >= o->vpis && o->stations % o->vpis == 0 && o->stations <= 64 &&
         o->gates >= o->stations && o->gates <= 2000 && o->pollMs >= 10;
}

struct Gate {
  int vpi = 0;
  int plc = 0;      // the simulator of its VPI
  uint8_t db = 0;   // its station's data block there
  uint16_t word = 0;
  std::string topic;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseArgs(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: mqttgw_load [--seconds 1-3600] [--rate CHANGES/S] [--gates N] [--stations N] "
                 "[--vpis N] [--poll-ms MS] [--max-missed-percent P]\n"
                 "  (stations a multiple of vpis, gates at least one a station)\n");
    return 64;
  }
  mqtt_test::TempDir dir;
  mqtt_test::Broker broker;
  if (dir.path().empty() || !broker.Start(dir.path())) {
    std::fprintf(stderr, "mqttgw_load: no broker\n");
    return 2;
  }
  std::vector<mqtt_test::Plc> plcs(static_cast<size_t>(o.vpis));
  for (int v = 0; v < o.vpis; ++v) {
    if (!plcs[v].Start(dir.path() + "/plc" + std::to_string(v) + ".img")) {
      std::fprintf(stderr, "mqttgw_load: no simulator\n");
      return 2;
    }
  }
  // Stations 0x11.. ; station k of a VPI keeps its gates in DB k+1 of the
  // VPI's simulator.
  const int perVpi = o.stations / o.vpis;
  std::vector<Gate> gates;
  std::string map;
  std::string config = "[broker]\nurl = \"mqtt://127.0.0.1:" + std::to_string(broker.port()) +
                       "\"\nclient_id = \"load\"\nqos = 0\n\n[gateway]\ntopic_prefix = \"load\"\n"
                       "heartbeat_ms = 600000\nstation_map = \"" + dir.path() + "/H1TCP.CFG\"\n";
  std::vector<std::vector<Gate>> byStation(static_cast<size_t>(o.stations));
  for (int g = 0; g < o.gates; ++g) {
    const int s = g % o.stations;
    Gate gate;
    gate.vpi = s / perVpi;
    gate.plc = gate.vpi;
    gate.db = static_cast<uint8_t>(s % perVpi + 1);
    gate.word = static_cast<uint16_t>(byStation[s].size());
    byStation[s].push_back(gate);
  }
  for (int v = 0; v < o.vpis; ++v) {
    const std::string vdir = dir.path() + "/vpi" + std::to_string(v + 1);
    std::filesystem::create_directories(vdir);
    std::string init = "CARD = 0\nRTSAP = TAMREAD\nWTSAP = TAMWRITE\n";
    config += "\n[[vpi]]\nnumber = " + std::to_string(v + 1) + "\nname = \"v" + std::to_string(v + 1) +
              "\"\ndirectory = \"" + vdir + "\"\npoll_ms = " + std::to_string(o.pollMs) + "\n";
    for (int k = 0; k < perVpi; ++k) {
      const int s = v * perVpi + k;
      const int station = 0x11 + s;
      init += mqtt_test::InitLine(station);
      map += mqtt_test::MapLine(station, plcs[v].port());
      for (Gate& gate : byStation[s]) {
        char address[16];
        std::snprintf(address, sizeof address, "%02X%02X%03X", station, gate.db, gate.word);
        gate.topic = "load/v" + std::to_string(v + 1) + "/" + address;
        config += "\n[[vpi.gate]]\naddress = \"" + std::string(address) + "\"\n";
        gates.push_back(gate);
      }
    }
    std::ofstream(vdir + "/KESTA0" + std::to_string(v + 1) + ".INT") << init;
  }
  dir.Write("H1TCP.CFG", map);
  dir.Write("gw.toml", config);

  posix_test::ChildProcess sub;
  if (!sub.Start({MOSQUITTO_SUB_PATH, "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-t", "load/#",
                  "-F", "%U %t %p"},
                 posix_test::Stream::Memory(), posix_test::Stream::Memory())) {
    std::fprintf(stderr, "mqttgw_load: mosquitto_sub did not start\n");
    return 2;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  mqtt_test::GatewayProcess gateway;
  if (!gateway.Start(dir.path() + "/gw.toml")) return 2;

  // Every gate's first value, within 20 s.
  std::vector<Arrival> arrivals;
  size_t offset = 0;
  std::map<std::string, bool> seen;
  for (int i = 0; i < 400 && seen.size() < gates.size(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    TakeLines(sub.Out(), &offset, &arrivals);
    for (const Arrival& a : arrivals) seen[a.topic] = true;
  }
  if (seen.size() < gates.size()) {
    std::fprintf(stderr, "mqttgw_load: only %zu of %zu gates published\n%s", seen.size(), gates.size(),
                 gateway.Err().c_str());
    return 1;
  }
  arrivals.clear();

  // Changes at a steady rate, each a value of its own, spread over the gates.
  struct Change {
    size_t gate;
    std::string value;
    int64_t ns;
  };
  std::vector<Change> changes;
  const int total = o.seconds * o.rate;
  const auto period = std::chrono::nanoseconds(1000000000 / o.rate);
  auto next = std::chrono::steady_clock::now();
  for (int i = 0; i < total; ++i) {
    const size_t g = static_cast<size_t>(i * 7919) % gates.size();
    const uint16_t value = static_cast<uint16_t>(1 + i % 60000);
    Change c{g, std::to_string(value), RealtimeNs()};
    plcs[gates[g].plc].SetWord(gates[g].db, gates[g].word, value);
    changes.push_back(c);
    next += period;
    std::this_thread::sleep_until(next);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  TakeLines(sub.Out(), &offset, &arrivals);
  const int stopped = gateway.Stop();
  sub.Stop(SIGTERM);

  std::vector<double> latencyMs;
  std::vector<double> deliveryMs;  // from the gateway's time stamp
  int lost = 0;
  for (const Change& c : changes) {
    const Arrival* found = nullptr;
    for (const Arrival& a : arrivals) {
      if (a.ns >= c.ns - 1000000 && a.topic == gates[c.gate].topic && a.value == c.value) {
        found = &a;
        break;
      }
    }
    // A later change of the same gate within one cycle may overwrite it
    // before a read: then it was never there to be seen.
    if (found == nullptr) {
      bool overwritten = false;
      for (const Change& d : changes) {
        overwritten = overwritten || (d.gate == c.gate && d.ns > c.ns && d.ns - c.ns < 3LL * o.pollMs * 1000000);
      }
      if (!overwritten) ++lost;
      continue;
    }
    latencyMs.push_back(static_cast<double>(found->ns - c.ns) / 1e6);
    if (found->stampNs != 0) deliveryMs.push_back(static_cast<double>(found->ns - found->stampNs) / 1e6);
  }

  uint64_t cycles = 0;
  uint64_t missed = 0;
  const std::string err = gateway.Err();
  std::printf("kesta-mqtt load: %d gates, %d stations, %d VPIs, poll %d ms, %d s, %d changes/s\n", o.gates,
              o.stations, o.vpis, o.pollMs, o.seconds, o.rate);
  for (size_t at = err.find("cycles"); at != std::string::npos; at = err.find("cycles", at + 1)) {
    const size_t start = err.rfind("VPI ", at);
    const size_t end = err.find('\n', at);
    const std::string line = err.substr(start, end - start);
    // The figures of each station of a VPI are counted in the VPI's line.
    if (line.find(" station ") != std::string::npos) continue;
    unsigned long long c = 0, m = 0;
    char name[32] = {};
    double longest = 0;
    if (std::sscanf(line.c_str(), "VPI %31[^:]: %llu cycles, %llu missed, longest %lf", name, &c, &m, &longest) == 4) {
      cycles += c;
      missed += m;
      std::printf("  VPI %s: %llu cycles, %llu missed, longest cycle %.1f ms\n", name, c, m, longest);
    }
  }
  std::printf("  changes: %zu, seen: %zu, lost: %d\n", changes.size(), latencyMs.size(), lost);
  std::printf("  publish latency (change in simulator -> mosquitto_sub): median %.1f ms, p99 %.1f ms, max %.1f ms\n",
              Percentile(latencyMs, 50), Percentile(latencyMs, 99), Percentile(latencyMs, 100));
  std::printf("  of which from the gateway's time stamp (the read, ms resolution) to mosquitto_sub: median %.1f ms, "
              "p99 %.1f ms\n",
              Percentile(deliveryMs, 50), Percentile(deliveryMs, 99));
  const double missedPercent = cycles == 0 ? 100.0 : 100.0 * static_cast<double>(missed) / static_cast<double>(cycles);
  std::printf("  missed cycles: %llu of %llu (%.2f %%)\n", static_cast<unsigned long long>(missed),
              static_cast<unsigned long long>(cycles), missedPercent);
  if (stopped != 0 || cycles == 0) {
    std::fprintf(stderr, "mqttgw_load: the gateway ended with %d\n%s", stopped, err.c_str());
    return 1;
  }
  if (lost != 0 || missedPercent > o.maxMissedPercent) return 1;
  return 0;
}
