// The simulator's sockets and threads on POSIX: BSD sockets, pthreads and
// the process's descriptor limit.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "net.h"

namespace s5sim::net {

namespace {

// Descriptors kept free of connections: the listener, the image, the
// standard streams, the spare, and what the C library may open.
constexpr uint32_t kReservedDescriptors = 16;

int Fd(Socket s) { return static_cast<int>(s); }

std::string PeerAddress(const sockaddr_storage& from, socklen_t length) {
  char host[NI_MAXHOST] = "?";
  char service[NI_MAXSERV] = "?";
  getnameinfo(reinterpret_cast<const sockaddr*>(&from), length, host, sizeof host, service, sizeof service,
              NI_NUMERICHOST | NI_NUMERICSERV);
  if (from.ss_family == AF_INET6) return std::string("[") + host + "]:" + service;
  return std::string(host) + ":" + service;
}

struct ThreadStart {
  void (*run)(void*);
  void* argument;
};

void* RunThread(void* start) {
  const ThreadStart s = *static_cast<ThreadStart*>(start);
  delete static_cast<ThreadStart*>(start);
  s.run(s.argument);
  return nullptr;
}

}  // namespace

// SIGINT and SIGTERM keep their default and end the program at once:
// every acknowledged write is in the image's pages already.
bool StartProcess(std::string*) {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}

Socket ListenOn(const std::string& host, const std::string& port, uint16_t* boundPort, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    *error = "cannot resolve " + host + ": " + gai_strerror(rc);
    return kNoSocket;
  }
  int listener = -1;
  for (addrinfo* a = found; a != nullptr && listener < 0; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, 128) == 0) {
      listener = fd;
    } else {
      *error = "cannot listen on " + host + ":" + port + ": " + std::strerror(errno);
      close(fd);
    }
  }
  freeaddrinfo(found);
  if (listener < 0) return kNoSocket;
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length);
  *boundPort = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                 : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return listener;
}

AcceptResult Accept(Socket listener, Socket* accepted, std::string* peer) {
  sockaddr_storage from{};
  socklen_t length = sizeof from;
  const int fd = accept4(Fd(listener), reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno == EINTR || errno == ECONNABORTED) return AcceptResult::kAgain;
    if (errno == EMFILE || errno == ENFILE) return AcceptResult::kNoDescriptors;
    std::perror("s5sim: accept");
    return AcceptResult::kFailed;
  }
  *accepted = fd;
  *peer = PeerAddress(from, length);
  return AcceptResult::kOk;
}

void PrepareConnection(Socket s, uint32_t timeoutS) {
  const int one = 1;
  setsockopt(Fd(s), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (timeoutS == 0) return;
  timeval t{};
  t.tv_sec = static_cast<time_t>(timeoutS);
  setsockopt(Fd(s), SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  setsockopt(Fd(s), SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}

ReceiveResult Receive(Socket s, uint8_t* data, size_t capacity, size_t* got) {
  for (;;) {
    const ssize_t n = recv(Fd(s), data, capacity, 0);
    if (n > 0) {
      *got = static_cast<size_t>(n);
      return ReceiveResult::kGot;
    }
    if (n == 0) return ReceiveResult::kClosed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ReceiveResult::kTimedOut;
    return ReceiveResult::kFailed;
  }
}

size_t ReceiveWaiting(Socket s, uint8_t* data, size_t capacity) {
  const ssize_t n = recv(Fd(s), data, capacity, MSG_DONTWAIT);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

bool SendAll(Socket s, const uint8_t* data, size_t length) {
  while (length > 0) {
    const ssize_t put = send(Fd(s), data, length, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    length -= static_cast<size_t>(put);
  }
  return true;
}

void SendNoWait(Socket s, const uint8_t* data, size_t length) {
  send(Fd(s), data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
}

void ShutdownAndClose(Socket s) {
  shutdown(Fd(s), SHUT_WR);
  close(Fd(s));
}

void Close(Socket s) { close(Fd(s)); }

std::string LastError() { return std::strerror(errno); }

// Every connection costs one descriptor; enough are kept free that a new
// client can always be accepted and told no.
uint32_t ConnectionLimit(uint32_t wanted) {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return wanted;
  const rlim_t room = files.rlim_cur > 2 * kReservedDescriptors ? files.rlim_cur - kReservedDescriptors
                                                                 : files.rlim_cur / 2;
  if (room >= wanted) return wanted;
  const uint32_t limit = room > 0 ? static_cast<uint32_t>(room) : 1;
  std::printf("s5sim: at most %u connections at once (descriptor limit %llu)\n", limit,
              static_cast<unsigned long long>(files.rlim_cur));
  return limit;
}

Socket OpenSpare() {
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  return fd < 0 ? kNoSocket : fd;
}

bool StartDetached(void (*run)(void*), void* argument, size_t stackBytes) {
  auto* start = new ThreadStart{run, argument};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stackBytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, RunThread, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) delete start;
  return rc == 0;
}

}  // namespace s5sim::net
