// A relay between the driver and the simulator that keeps what the driver
// sends: the connection request of each connection and each message (its
// TPKT frames as they were on the wire), numbered in the order they were
// completed. The raw client replays exactly these bytes.
#pragma once

#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace bench {

struct Exchange {
  int connection = 0;           // index into connectionRequests()
  std::vector<uint8_t> frames;  // TPKT frames of one message, EOT on the last
};

class CaptureProxy {
 public:
  CaptureProxy(uint16_t serverPort);
  ~CaptureProxy();
  uint16_t port() const { return port_; }
  // Messages completed so far; those after `mark`.
  size_t count();
  std::vector<Exchange> Since(size_t mark);
  std::vector<std::vector<uint8_t>> connectionRequests();

 private:
  void Accept();
  void Relay(int client, int index);

  uint16_t serverPort_;
  uint16_t port_ = 0;
  int listener_ = -1;
  std::mutex mutex_;
  std::vector<Exchange> messages_;
  std::vector<std::vector<uint8_t>> requests_;
  std::vector<int> fds_;
  std::vector<std::thread> relays_;
  std::thread acceptor_;
};

}  // namespace bench
