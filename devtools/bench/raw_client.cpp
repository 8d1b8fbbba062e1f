#include "raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace bench {

RawClient::~RawClient() {
  for (int fd : fds_) close(fd);
}

bool RawClient::Open(uint16_t port, const std::vector<std::vector<uint8_t>>& requests) {
  for (const std::vector<uint8_t>& cr : requests) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    fds_.push_back(s);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    const int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (cr.empty() || send(s, cr.data(), cr.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(cr.size())) {
      return false;
    }
    uint8_t cc[4];
    if (recv(s, cc, 4, MSG_WAITALL) != 4) return false;
    const size_t rest = static_cast<size_t>(cc[2] << 8 | cc[3]) - 4;
    if (rest > sizeof buffer_ || recv(s, buffer_, rest, MSG_WAITALL) != static_cast<ssize_t>(rest) ||
        (buffer_[1] & 0xF0) != 0xD0) {
      return false;
    }
  }
  return true;
}

bool RawClient::ReadMessage(int fd) {
  size_t have = 0;
  size_t at = 0;
  for (;;) {
    // Whole TPKTs in the buffer: done at the DT that ends the message.
    while (have - at >= 4) {
      const size_t length = static_cast<size_t>(buffer_[at + 2] << 8 | buffer_[at + 3]);
      if (length < 7) return false;
      if (have - at < length) break;
      const bool eot = (buffer_[at + 6] & 0x80) != 0;
      at += length;
      if (eot) return at == have;
    }
    if (at == have) {
      have = at = 0;
    } else if (have == sizeof buffer_) {
      std::memmove(buffer_, buffer_ + at, have - at);
      have -= at;
      at = 0;
    }
    const ssize_t n = recv(fd, buffer_ + have, sizeof buffer_ - have, 0);
    if (n <= 0) return false;
    have += static_cast<size_t>(n);
  }
}

bool RawClient::Run(const std::vector<Exchange>& exchanges) {
  for (const Exchange& e : exchanges) {
    if (e.connection < 0 || static_cast<size_t>(e.connection) >= fds_.size()) return false;
    const int fd = fds_[static_cast<size_t>(e.connection)];
    if (send(fd, e.frames.data(), e.frames.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(e.frames.size())) {
      return false;
    }
    if (!ReadMessage(fd)) return false;
  }
  return true;
}

}  // namespace bench
