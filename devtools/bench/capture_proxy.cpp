#include "capture_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "loopback.h"

namespace bench {

namespace {

int ConnectLoopback(uint16_t port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (s >= 0) close(s);
    return -1;
  }
  const int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

bool SendAllBytes(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

}  // namespace

CaptureProxy::CaptureProxy(uint16_t serverPort) : serverPort_(serverPort) {
  listener_ = posix_test::ListenOnLoopback(&port_, 64);
  acceptor_ = std::thread([this] { Accept(); });
}

CaptureProxy::~CaptureProxy() {
  shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& t : relays_) t.join();
  for (int fd : fds_) close(fd);
  close(listener_);
}

void CaptureProxy::Accept() {
  for (;;) {
    const int client = accept(listener_, nullptr, nullptr);
    if (client < 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    const int index = static_cast<int>(requests_.size());
    requests_.emplace_back();
    fds_.push_back(client);
    relays_.emplace_back([this, client, index] { Relay(client, index); });
  }
}

void CaptureProxy::Relay(int client, int index) {
  const int server = ConnectLoopback(serverPort_);
  if (server < 0) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fds_.push_back(server);
  }
  std::vector<uint8_t> pending;  // client bytes not yet a whole TPKT
  std::vector<uint8_t> message;  // DT frames of the message being sent
  uint8_t buffer[16384];
  pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
  for (;;) {
    if (poll(p, 2, -1) < 0) return;
    if (p[1].revents != 0) {
      const ssize_t n = recv(server, buffer, sizeof buffer, 0);
      if (n <= 0 || !SendAllBytes(client, buffer, static_cast<size_t>(n))) return;
    }
    if (p[0].revents != 0) {
      const ssize_t n = recv(client, buffer, sizeof buffer, 0);
      if (n <= 0 || !SendAllBytes(server, buffer, static_cast<size_t>(n))) return;
      pending.insert(pending.end(), buffer, buffer + n);
      // Whole TPKTs: the CR is kept for the connection, DTs make messages.
      while (pending.size() >= 4) {
        const size_t length = static_cast<size_t>(pending[2]) << 8 | pending[3];
        if (length < 7 || pending.size() < length) break;
        const uint8_t code = pending[5] & 0xF0;
        std::lock_guard<std::mutex> lock(mutex_);
        if (code == 0xE0) {
          requests_[index].assign(pending.begin(), pending.begin() + length);
        } else if (code == 0xF0) {
          message.insert(message.end(), pending.begin(), pending.begin() + length);
          if (pending[6] & 0x80) {
            messages_.push_back({index, message});
            message.clear();
          }
        }
        pending.erase(pending.begin(), pending.begin() + length);
      }
    }
  }
}

size_t CaptureProxy::count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_.size();
}

std::vector<Exchange> CaptureProxy::Since(size_t mark) {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::vector<Exchange>(messages_.begin() + static_cast<long>(mark), messages_.end());
}

std::vector<std::vector<uint8_t>> CaptureProxy::connectionRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

}  // namespace bench
