// Carries H1 frames between a network interface and loopback UDP, so that a
// Windows program under Wine, whose packet-capture library is our stand-in
// wpcap.dll (tests/windows/wpcap_standin.cpp), reaches an H1 station on a
// real interface:
//   - a datagram of no bytes registers its sender as the receiver of every
//     frame that arrives on the interface;
//   - any other datagram is one frame, sent on the interface as it is.
//
//   frame_udp_bridge IFACE [SECONDS]
// Prints "bridge on 127.0.0.1:PORT" once ready and ends after SECONDS
// (default 300), on SIGTERM or SIGINT. Needs CAP_NET_RAW.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "packet_link_linux.h"

namespace {

std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop = true; }

struct Receiver {
  std::mutex lock;
  sockaddr_in address{};
  bool known = false;
};

// Interface to UDP: every frame that is not our own goes to the receiver.
void InterfaceToUdp(h1link::PacketLink* link, int udp, Receiver* receiver) {
  uint8_t frame[1600];
  while (!g_stop) {
    const int n = link->Receive(frame, sizeof frame, 100);
    if (n < 0) {
      std::fprintf(stderr, "frame_udp_bridge: the interface failed\n");
      g_stop = true;
      return;
    }
    if (n == 0) continue;
    sockaddr_in to{};
    {
      std::lock_guard<std::mutex> hold(receiver->lock);
      if (!receiver->known) continue;
      to = receiver->address;
    }
    sendto(udp, frame, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: frame_udp_bridge IFACE [SECONDS]\n");
    return 64;
  }
  const long seconds = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 300;
  if (seconds <= 0 || seconds > 3600) {
    std::fprintf(stderr, "frame_udp_bridge: SECONDS must be 1 to 3600\n");
    return 64;
  }
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);

  h1link::PacketLink link;
  std::string detail;
  if (link.Open(argv[1], &detail) != h1link::OpenResult::kOk) {
    std::fprintf(stderr, "frame_udp_bridge: %s: %s\n", argv[1], detail.c_str());
    return 1;
  }
  const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t selfLength = sizeof self;
  if (udp < 0 || bind(udp, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
      getsockname(udp, reinterpret_cast<sockaddr*>(&self), &selfLength) != 0) {
    std::perror("frame_udp_bridge: udp");
    return 1;
  }
  std::printf("bridge on 127.0.0.1:%u\n", static_cast<unsigned>(ntohs(self.sin_port)));
  std::fflush(stdout);

  Receiver receiver;
  std::thread toUdp(InterfaceToUdp, &link, udp, &receiver);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  uint8_t frame[1600];
  while (!g_stop && std::chrono::steady_clock::now() < end) {
    pollfd p{udp, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n =
        recvfrom(udp, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (n < 0) continue;
    if (n == 0) {
      std::lock_guard<std::mutex> hold(receiver.lock);
      receiver.address = from;
      receiver.known = true;
      continue;
    }
    link.SendFrame(frame, static_cast<size_t>(n));
  }
  g_stop = true;
  toUdp.join();
  close(udp);
  return 0;
}
