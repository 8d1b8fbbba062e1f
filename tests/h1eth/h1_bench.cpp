// What a single-word read over H1 costs against the bare network: on a
// veth pair between two namespaces, first a raw frame ping-pong with frames
// of the sizes a read sends and receives (60 bytes each way), then the
// read itself through the driver, the card library and s5sim --h1. Prints
// both and their ratio. Needs root.
//
//   h1_bench [ROUNDS]          the comparison (default 2000 rounds)
//   h1_bench --echo IFACE      the ping-pong's far end (started by the above)
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "driver_host.h"
#include "frame.h"
#include "kesta/bytes.h"
#include "packet_link_linux.h"
#include "veth_pair.h"

namespace {

using Clock = std::chrono::steady_clock;

const uint8_t kStation[6] = {0x08, 0x00, 0x06, 0x01, 0x02, 0x03};

int Echo(const char* iface) {
  h1link::PacketLink link;
  std::string detail;
  if (link.Open(iface, &detail) != h1link::OpenResult::kOk) {
    std::fprintf(stderr, "h1_bench: %s: %s\n", iface, detail.c_str());
    return 1;
  }
  std::printf("echo ready\n");
  std::fflush(stdout);
  uint8_t frame[h1link::kFrameMax];
  for (;;) {
    const int n = link.Receive(frame, sizeof frame, 1000);
    if (n < 0) return 1;
    if (n < 14 || std::memcmp(frame, link.mac(), 6) != 0) continue;
    uint8_t mac[6];
    std::memcpy(mac, frame + 6, 6);
    std::memcpy(frame + 6, frame, 6);
    std::memcpy(frame, mac, 6);
    link.SendFrame(frame, static_cast<size_t>(n));
  }
}

struct Figures {
  double meanUs = 0;
  double medianUs = 0;
};

Figures Summarize(std::vector<double> us) {
  Figures f;
  if (us.empty()) return f;
  double sum = 0;
  for (double u : us) sum += u;
  f.meanUs = sum / static_cast<double>(us.size());
  std::sort(us.begin(), us.end());
  f.medianUs = us[us.size() / 2];
  return f;
}

double Since(Clock::time_point t) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--echo") == 0) return Echo(argv[2]);
  const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
  signal(SIGPIPE, SIG_IGN);
  const std::string driver = KESTA_PATH;
  setenv("LD_LIBRARY_PATH", driver.substr(0, driver.rfind('/')).c_str(), 1);

  h1test::VethPair net;
  std::string why;
  if (!net.Create(&why)) {
    std::fprintf(stderr, "h1_bench: %s\n", why.c_str());
    return 1;
  }
  const std::string ip = h1test::Tool("ip");

  // 1. Raw frames: a 60-byte frame out, the same back.
  std::vector<double> raw;
  {
    posix_test::ChildProcess echo;
    if (!echo.Start({ip, "netns", "exec", net.stationNs(), argv[0], "--echo", net.stationIf()},
                    posix_test::Stream::Memory(), posix_test::Stream::Inherit()) ||
        !echo.WaitForOutput("echo ready", 10000)) {
      std::fprintf(stderr, "h1_bench: the echo did not start\n");
      return 1;
    }
    if (!net.EnterHost()) return 1;
    h1link::PacketLink link;
    std::string detail;
    if (link.Open(net.hostIf().c_str(), &detail) != h1link::OpenResult::kOk) {
      std::fprintf(stderr, "h1_bench: %s\n", detail.c_str());
      return 1;
    }
    net.Leave();
    // A DT's size: a fetch request of 16 bytes behind the TPDU header.
    uint8_t tpdu[9 + 16] = {8, 0xF0, 0, 1, 0x80, 0xC3, 2, 0, 0, 'S', '5'};
    uint8_t frame[h1link::kFrameMax];
    const size_t length = h1link::BuildFrame(kStation, link.mac(), tpdu, sizeof tpdu, frame);
    uint8_t back[h1link::kFrameMax];
    for (int i = 0; i < rounds + rounds / 10; ++i) {
      const auto t = Clock::now();
      link.SendFrame(frame, length);
      int n = 0;
      while ((n = link.Receive(back, sizeof back, 1000)) > 0 && std::memcmp(back, link.mac(), 6) != 0) {
      }
      if (n <= 0) {
        std::fprintf(stderr, "h1_bench: no echo\n");
        return 1;
      }
      if (i >= rounds / 10) raw.push_back(Since(t));  // the first tenth warms up
    }
    echo.Stop(SIGKILL);
  }

  // 2. The same exchange as a single-word read through the driver.
  std::vector<double> h1;
  {
    posix_test::ChildProcess sim;
    if (!sim.Start({ip, "netns", "exec", net.stationNs(), S5SIM_BIN, "--listen", "127.0.0.1:0", "--h1",
                    net.stationIf()},
                   posix_test::Stream::Memory(), posix_test::Stream::Inherit()) ||
        !sim.WaitForOutput("s5sim listening on", 10000)) {
      std::fprintf(stderr, "h1_bench: the simulator did not start\n");
      return 1;
    }
    if (!net.EnterHost()) return 1;
    {
      e2e::DriverHost host;
      if (!host.ok()) return 1;
      std::ofstream(host.dir() + "/KESTA01.INT")
          << "CARD = 0\nRTSAP = TAMREAD\nWTSAP = TAMWRITE\n0A = 080006010203 , TAMBOR\n";
      std::ofstream(host.dir() + "/H1TCP.CFG") << "0 * = h1:" << net.hostIf() << "\n";
      if (host.ColdStart(300) != 0) return 1;
      std::vector<uint8_t> b(8, 0);
      for (int i = 0; i < rounds + rounds / 10; ++i) {
        const auto t = Clock::now();
        if (host.Read({"0A0A000 ", 0}, &b, false) != 0) {
          std::fprintf(stderr, "h1_bench: read failed\n");
          return 1;
        }
        if (i >= rounds / 10) h1.push_back(Since(t));
      }
      host.EndVpi();
    }
    net.Leave();
    sim.Stop(SIGKILL);
  }

  const Figures r = Summarize(raw);
  const Figures h = Summarize(h1);
  std::printf("rounds %d\n", rounds);
  std::printf("raw frame ping-pong (60 bytes each way): mean %.1f us, median %.1f us\n", r.meanUs, r.medianUs);
  std::printf("single-word read over H1:                mean %.1f us, median %.1f us\n", h.meanUs, h.medianUs);
  std::printf("ratio: mean %.2fx, median %.2fx (target at most 1.5x)\n", h.meanUs / r.meanUs,
              h.medianUs / r.medianUs);
  return 0;
}
