#include "raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace bench {

namespace {

// A TCP connection to 127.0.0.1:`port` with TCP_NODELAY; -1 on failure.
int ConnectLoopback(uint16_t port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  const int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

}  // namespace

RawClient::~RawClient() {
  for (int fd : fds_) close(fd);
}

bool RawClient::Open(uint16_t port, const std::vector<std::vector<uint8_t>>& requests) {
  for (const std::vector<uint8_t>& cr : requests) {
    const int s = ConnectLoopback(port);
    if (s < 0) return false;
    fds_.push_back(s);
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

RawPlainClient::~RawPlainClient() {
  for (int fd : fds_) close(fd);
}

bool RawPlainClient::Open(uint16_t port, size_t connections) {
  for (size_t i = 0; i < connections; ++i) {
    const int s = ConnectLoopback(port);
    if (s < 0) return false;
    fds_.push_back(s);
  }
  return true;
}

bool RawPlainClient::Run(const std::vector<Exchange>& exchanges) {
  for (const Exchange& e : exchanges) {
    if (e.connection < 0 || static_cast<size_t>(e.connection) >= fds_.size() || e.frames.size() < 16) {
      return false;
    }
    const int fd = fds_[static_cast<size_t>(e.connection)];
    if (send(fd, e.frames.data(), e.frames.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(e.frames.size())) {
      return false;
    }
    // The header, then (a successful fetch answer: op 6, error 0) the data
    // asked for: words of data blocks, counters and timers (org 1, 6, 7),
    // else bytes. Whatever the socket has is read at once.
    size_t have = 0;
    size_t whole = 16;
    while (have < whole) {
      const ssize_t n = recv(fd, buffer_ + have, sizeof buffer_ - have, 0);
      if (n <= 0) return false;
      have += static_cast<size_t>(n);
      if (whole == 16 && have >= 16 && buffer_[5] == 6 && buffer_[8] == 0) {
        const uint8_t org = e.frames[8];
        whole += static_cast<size_t>(e.frames[12] << 8 | e.frames[13]) * (org == 1 || org == 6 || org == 7 ? 2 : 1);
        if (whole > sizeof buffer_) return false;
      }
    }
    if (have != whole) return false;
  }
  return true;
}

Exchange WithoutTpkt(const Exchange& e) {
  Exchange plain;
  plain.connection = e.connection;
  for (size_t at = 0; at + 7 <= e.frames.size();) {
    const size_t length = static_cast<size_t>(e.frames[at + 2] << 8 | e.frames[at + 3]);
    const size_t header = 4 + 1 + e.frames[at + 4];  // TPKT, LI and the DT header
    if (length < header || at + length > e.frames.size()) break;
    plain.frames.insert(plain.frames.end(), e.frames.begin() + static_cast<long>(at + header),
                        e.frames.begin() + static_cast<long>(at + length));
    at += length;
  }
  return plain;
}

}  // namespace bench
