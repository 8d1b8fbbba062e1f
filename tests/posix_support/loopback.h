// Loopback TCP for tests that play a peer of their own: a listening socket
// on a port the system chooses, and a raw client whose every wait is
// bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace posix_test {

// The listening socket, or -1 when it cannot be set up; `port` receives the
// chosen port (0 on failure).
int ListenOnLoopback(uint16_t* port, int backlog = 1);

// Milliseconds of the steady clock, for the deadlines below.
int64_t SteadyMs();

// One raw TCP connection to 127.0.0.1.
class LoopbackClient {
 public:
  LoopbackClient() = default;
  ~LoopbackClient();
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  bool Connect(uint16_t port);
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // "127.0.0.1:PORT" of our end, as the peer sees it.
  std::string Address() const;
  bool Send(const std::vector<uint8_t>& bytes);
  void EndSending();
  // Up to `n` bytes by `deadlineMs` (SteadyMs); fewer when the peer closed.
  std::vector<uint8_t> Receive(size_t n, int64_t deadlineMs);

 private:
  int fd_ = -1;
};

}  // namespace posix_test
