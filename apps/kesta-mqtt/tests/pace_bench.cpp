// kesta-mqtt at the plant's pace: 1000 gates of mixed kinds on 8 stations of
// one VPI, in two data blocks and the flags of each, against controllers
// that answer at the end of a 20 ms scan; one station dead (a listener that
// accepts the connection and never answers). Runs the gateway twice, with
// planned reads and with a fetch for every gate (max_gap = -1), and prints
// for each the fetches per cycle of a healthy station, the longest cycle
// against its lower bound (fetches x scan), the missed cycles of the healthy
// stations, and the publish latency of word changes (a change in a
// simulator to its message at mosquitto_sub). A benchmark, not a test.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "loopback.h"
#include "mqtt_test_support.h"

namespace {

constexpr int kStations = 8;  // the last one dead
constexpr int kGatesPerStation = 125;
constexpr int kScanMs = 20;
constexpr int kPollMs = 500;

int64_t RealtimeNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

struct WordGate {
  int plc = 0;
  uint8_t db = 0;
  uint16_t word = 0;
  std::string topic;
};

// Gate g of a station: words, bits, bytes, double words, floats, strings
// and flags in turn, spread over DB 1 and DB 2 and the flag bytes.
std::string Address(int station, int g, int* wordIndex) {
  char text[24];
  const int db = 1 + g % 2;
  const int word = 4 * (g / 2);
  *wordIndex = -1;
  switch (g % 7) {
    case 0: *wordIndex = word; std::snprintf(text, sizeof text, "%02X%02X%03X", station, db, word); break;
    case 1: std::snprintf(text, sizeof text, "%02X%02X%03X%X", station, db, word, g % 16); break;
    case 2: std::snprintf(text, sizeof text, "%02X%02X%03XS", station, db, word); break;
    case 3: std::snprintf(text, sizeof text, "%02X%02X%03XL", station, db, word); break;
    case 4: std::snprintf(text, sizeof text, "%02X%02X%03XY", station, db, word); break;
    case 5: std::snprintf(text, sizeof text, "%02X%02X%03X$04", station, db, word); break;
    default: std::snprintf(text, sizeof text, "%02X-M%02X", station, g % 256); break;
  }
  return text;
}

struct Figures {
  double fetchesPerCycle = 0;
  double longestMs = 0;
  unsigned long long healthyMissed = 0;
  unsigned long long healthyCycles = 0;
  double medianMs = 0;
  double p99Ms = 0;
  size_t changes = 0;
  size_t seen = 0;
};

// Sums the per-station lines "VPI v station XX: N cycles, M missed, longest L ms".
void TakeStationLines(const std::string& err, int deadStation, Figures* f, unsigned long long* firstCycles) {
  for (size_t at = err.find(" station "); at != std::string::npos; at = err.find(" station ", at + 1)) {
    unsigned station = 0;
    unsigned long long c = 0;
    unsigned long long m = 0;
    double longest = 0;
    if (std::sscanf(err.c_str() + at, " station %x: %llu cycles, %llu missed, longest %lf", &station, &c, &m,
                    &longest) != 4 ||
        static_cast<int>(station) == deadStation) {
      continue;
    }
    if (*firstCycles == 0) *firstCycles = c;
    f->healthyCycles += c;
    f->healthyMissed += m;
    f->longestMs = std::max(f->longestMs, longest);
  }
}

// The init file, station map and configuration of the 8 stations; `words`
// the word gates of the healthy ones, whose changes are timed.
void WritePlant(const mqtt_test::TempDir& dir, uint16_t brokerPort, int maxGap, std::vector<mqtt_test::Plc>& plcs,
                uint16_t deadPort, std::vector<WordGate>* words) {
  std::string init;
  std::string map;
  std::string config = "[broker]\nurl = \"mqtt://127.0.0.1:" + std::to_string(brokerPort) +
                       "\"\nclient_id = \"pace\"\nqos = 0\n\n[gateway]\ntopic_prefix = \"pace\"\n"
                       "heartbeat_ms = 600000\nmax_gap = " + std::to_string(maxGap) + "\nstation_map = \"" +
                       dir.path() + "/H1TCP.CFG\"\n\n[[vpi]]\nnumber = 1\nname = \"plant\"\ndirectory = \"" +
                       dir.path() + "\"\npoll_ms = " + std::to_string(kPollMs) + "\ntimeout_ms = 3000\n";
  for (int s = 0; s < kStations; ++s) {
    const int station = 0x21 + s;
    init += mqtt_test::InitLine(station);
    map += mqtt_test::MapLine(station, s < kStations - 1 ? plcs[s].port() : deadPort);
    for (int g = 0; g < kGatesPerStation; ++g) {
      int word = -1;
      const std::string address = Address(station, g, &word);
      config += "\n[[vpi.gate]]\naddress = \"" + address + "\"\n";
      if (word >= 0 && s < kStations - 1) {
        words->push_back({s, static_cast<uint8_t>(1 + g % 2), static_cast<uint16_t>(word), "pace/plant/" + address});
      }
    }
  }
  dir.Write("KESTA01.INT", init);
  dir.Write("H1TCP.CFG", map);
  dir.Write("gw.toml", config);
}

bool RunOnce(int maxGap, int seconds, Figures* out) {
  mqtt_test::TempDir dir;
  mqtt_test::Broker broker;
  if (!broker.Start(dir.path())) return false;
  std::vector<mqtt_test::Plc> plcs(kStations - 1);
  for (size_t p = 0; p < plcs.size(); ++p) {
    const std::vector<std::string> extra = {"--scan-ms", std::to_string(kScanMs), "--verbose"};
    if (!plcs[p].Start(dir.path() + "/plc" + std::to_string(p) + ".img", 0, extra)) return false;
  }
  uint16_t deadPort = 0;
  const int dead = posix_test::ListenOnLoopback(&deadPort, 64);
  if (dead < 0) return false;
  std::vector<WordGate> words;
  WritePlant(dir, broker.port(), maxGap, plcs, deadPort, &words);

  posix_test::ChildProcess sub;
  if (!sub.Start({MOSQUITTO_SUB_PATH, "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-t", "pace/#", "-F",
                  "%U %t %p"},
                 posix_test::Stream::Memory(), posix_test::Stream::Memory())) {
    return false;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  mqtt_test::GatewayProcess gateway;
  if (!gateway.Start(dir.path() + "/gw.toml")) return false;
  std::this_thread::sleep_for(std::chrono::seconds(4));  // first values, the dead station's first timeout

  // A change every 100 ms, each to a word gate of a healthy station.
  struct Change {
    size_t gate;
    std::string value;
    int64_t ns;
  };
  std::vector<Change> changes;
  for (int i = 0; i < seconds * 10; ++i) {
    const size_t g = static_cast<size_t>(i * 7919) % words.size();
    const uint16_t value = static_cast<uint16_t>(10000 + i);
    changes.push_back({g, std::to_string(value), RealtimeNs()});
    plcs[words[g].plc].SetWord(words[g].db, words[g].word, value);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::vector<mqtt_test::Arrival> arrivals;
  size_t offset = 0;
  mqtt_test::TakeLines(sub.Out(), &offset, &arrivals);
  gateway.Stop();
  sub.Stop(SIGTERM);
  close(dead);

  std::vector<double> latency;
  for (const Change& c : changes) {
    for (const mqtt_test::Arrival& a : arrivals) {
      if (a.ns >= c.ns - 1000000 && a.topic == words[c.gate].topic && a.value == c.value) {
        latency.push_back(static_cast<double>(a.ns - c.ns) / 1e6);
        break;
      }
    }
  }
  unsigned long long firstCycles = 0;
  TakeStationLines(gateway.Err(), 0x21 + kStations - 1, out, &firstCycles);
  const std::string sim = plcs[0].Output();
  size_t fetches = 0;
  for (size_t at = sim.find(": fetch "); at != std::string::npos; at = sim.find(": fetch ", at + 1)) ++fetches;
  out->fetchesPerCycle = firstCycles == 0 ? 0 : static_cast<double>(fetches) / static_cast<double>(firstCycles);
  out->medianMs = mqtt_test::Percentile(latency, 50);
  out->p99Ms = mqtt_test::Percentile(latency, 99);
  out->changes = changes.size();
  out->seen = latency.size();
  return out->healthyCycles > 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 2 && std::string(argv[1]) == "--seconds" ? std::atoi(argv[2]) : 20;
  if (seconds <= 0 || seconds > 600) {
    std::fprintf(stderr, "usage: mqttgw_pace [--seconds 1-600]\n");
    return 64;
  }
  Figures planned;
  Figures single;
  if (!RunOnce(32, seconds, &planned) || !RunOnce(-1, seconds, &single)) {
    std::fprintf(stderr, "mqttgw_pace: a run did not complete\n");
    return 1;
  }
  std::printf("kesta-mqtt pace: %d gates on %d stations (one dead), scan %d ms, poll %d ms, %d s a run\n\n",
              kStations * kGatesPerStation, kStations, kScanMs, kPollMs, seconds);
  std::printf("| reads | fetches per cycle | longest cycle | lower bound | missed cycles (healthy) | "
              "latency median | latency p99 | changes seen |\n|---|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const auto& [name, f] : {std::pair<const char*, Figures&>{"planned", planned}, {"a fetch a gate", single}}) {
    std::printf("| %s | %.1f | %.0f ms | %.0f ms | %llu of %llu | %.0f ms | %.0f ms | %zu of %zu |\n", name,
                f.fetchesPerCycle, f.longestMs, f.fetchesPerCycle * kScanMs, f.healthyMissed, f.healthyCycles,
                f.medianMs, f.p99Ms, f.seen, f.changes);
  }
  return 0;
}
