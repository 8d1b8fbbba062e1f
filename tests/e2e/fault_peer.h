// A controller of the tests' own on a loopback port, for faults the
// simulator has no option for. It confirms every connection properly and
// then misbehaves in one chosen way, connection after connection, until it
// is destroyed. One connection at a time; every wait is bounded.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "controller.h"

namespace e2e {

enum class PeerFault {
  kGarbageAnswer,      // answers a request with bytes that are no TPKT, then closes
  kDisconnectRequest,  // answers a request with a DR, then closes
  kCloseMidWrite,      // takes the first TPDU of a request, then resets the connection
  kSlowReader,         // reads requests a few bytes at a time, then answers them truly
  // Plain TCP: no connection request, the S5 header alone on the stream.
  kPlainAnswerTwice,   // answers every request truly, twice in one send
  kPlainGarbage,       // answers a request with bytes that are no S5 answer, then closes
  kPlainResetMidAnswer,  // sends half of the answer, then resets the connection
};

class FaultPeer {
 public:
  explicit FaultPeer(PeerFault fault);
  ~FaultPeer();
  FaultPeer(const FaultPeer&) = delete;
  FaultPeer& operator=(const FaultPeer&) = delete;

  bool ok() const { return listener_ >= 0; }
  uint16_t port() const { return port_; }
  // Connections accepted so far.
  unsigned connections() const { return connections_.load(); }
  // Waits up to `timeoutMs` until no connection is being served, so that
  // the peer's own descriptor is not counted against the driver's.
  void WaitIdle(int timeoutMs) const;

 private:
  void Run();
  void Serve(int fd);
  bool Handshake(int fd, uint16_t* peerRef);
  // One whole message (the data of DT TPDUs up to the one with EOT); at
  // most `chunk` bytes per receive call when `slow`.
  bool ReadMessage(int fd, std::vector<uint8_t>* message, bool slow);
  bool ReadExact(int fd, uint8_t* p, size_t n, bool slow);
  // One whole request as the S5 header measures it.
  bool ReadPlainRequest(int fd, std::vector<uint8_t>* message);
  void ServePlain(int fd);

  PeerFault fault_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<unsigned> connections_{0};
  std::atomic<bool> serving_{false};
  s5sim::Controller plc_;
  std::thread thread_;
};

}  // namespace e2e
