#include "server.h"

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
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "kesta/iso8073/class0.h"
#include "link.h"
#include "pace.h"
#include "tcp/s5_stream.h"

namespace s5sim {

using namespace iso8073;

namespace {

// Descriptors kept free of connections: the listener, the image, the
// standard streams, the spare, and what the C library may open.
constexpr uint32_t kReservedDescriptors = 16;
// A connection's receive buffer starts small and grows up to one whole TPKT.
constexpr size_t kFirstBuffer = 8192;
constexpr size_t kLargestTpktBuffer = kTpktMaxLength + 1;
constexpr size_t kThreadStack = 256 * 1024;
std::atomic<bool> g_exitArmed{true};

bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t put = send(fd, p, n, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

std::string PeerAddress(const sockaddr_storage& from, socklen_t length) {
  char host[NI_MAXHOST] = "?";
  char service[NI_MAXSERV] = "?";
  getnameinfo(reinterpret_cast<const sockaddr*>(&from), length, host, sizeof host, service, sizeof service,
              NI_NUMERICHOST | NI_NUMERICSERV);
  if (from.ss_family == AF_INET6) return std::string("[") + host + "]:" + service;
  return std::string(host) + ":" + service;
}

void SetTimeouts(int fd, uint32_t seconds) {
  if (seconds == 0) return;
  timeval t{};
  t.tv_sec = static_cast<time_t>(seconds);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}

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

}  // namespace

struct Server::Connection {
  Connection(Server* s, int f, unsigned i, std::string p, const LinkSettings& settings)
      : server(s), fd(f), id(i), peer(std::move(p)), link(settings, static_cast<uint16_t>(0x4000 | (i & 0x3FFF))) {}
  Server* server;
  int fd;
  unsigned id;
  std::string peer;
  Link link;
  std::vector<uint8_t> received = std::vector<uint8_t>(kFirstBuffer);
  size_t begin = 0;  // bytes before `begin` are taken
  size_t end = 0;    // bytes up to `end` are received
  uint32_t answered = 0;  // answers sent, for --drop-after
  uint32_t served = 0;    // requests answered in full
  std::vector<uint8_t> wire;  // the frames of one answer
};

Server::Server(const Options& options, Controller& controller, ServerShared& shared, Endpoint endpoint)
    : options_(options),
      controller_(controller),
      shared_(shared),
      endpoint_(std::move(endpoint)),
      largestBuffer_(endpoint_.wire == Wire::kIsoOnTcp ? kLargestTpktBuffer : s5tcp::kS5MaxMessage) {
  settings_.tpduSize = options_.tpduSize;
  settings_.callingTsaps = options_.callingTsaps;
  settings_.calledTsaps = options_.calledTsaps;
  settings_.maxDtData = options_.faults.maxDtData;
}

bool Server::Listen(std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int rc = getaddrinfo(endpoint_.host.c_str(), endpoint_.port.c_str(), &hints, &found); rc != 0) {
    *error = "cannot resolve " + endpoint_.host + ": " + gai_strerror(rc);
    return false;
  }
  for (addrinfo* a = found; a != nullptr && listener_ < 0; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, 128) == 0) {
      listener_ = fd;
    } else {
      *error = "cannot listen on " + endpoint_.host + ":" + endpoint_.port + ": " + std::strerror(errno);
      close(fd);
    }
  }
  freeaddrinfo(found);
  if (listener_ < 0) return false;
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &length);
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

  spare_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (shared_.limit == 0) shared_.limit = ConnectionLimit(options_.maxConnections);
  return true;
}

void Server::Run() {
  for (;;) {
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    const int fd = accept4(listener_, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        AcceptWithSpare();
        continue;
      }
      std::perror("s5sim: accept");
      return;
    }
    const std::string peer = PeerAddress(from, length);
    if (shared_.active.load() >= shared_.limit) {
      RefuseAtAccept(fd, peer, "connection limit of " + std::to_string(shared_.limit) + " reached");
      continue;
    }
    Admit(fd, peer);
  }
}

void Server::Admit(int fd, const std::string& peer) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SetTimeouts(fd, options_.idleTimeoutS);
  auto* c = new Connection(this, fd, shared_.nextId.fetch_add(1), peer, settings_);
  shared_.active.fetch_add(1);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kThreadStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &Server::ConnectionThread, c);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    shared_.active.fetch_sub(1);
    delete c;
    RefuseAtAccept(fd, peer, "no thread to serve it");
  }
}

void* Server::ConnectionThread(void* connection) {
  auto* c = static_cast<Connection*>(connection);
  Server* server = c->server;
  if (server->endpoint_.wire == Wire::kIsoOnTcp) {
    server->Serve(c);
  } else {
    server->ServePlain(c);
  }
  // How many requests each connection had answered, for tests that count.
  server->Note(c, "served " + std::to_string(c->served) + " requests");
  close(c->fd);
  delete c;
  server->shared_.active.fetch_sub(1);
  return nullptr;
}

// Refused before a thread is spent on it: the CR, when it is already there,
// gives the reference to answer; the DR says why. Plain TCP has no way to
// say it: the connection is closed.
void Server::RefuseAtAccept(int fd, const std::string& peer, const std::string& why) {
  if (endpoint_.wire == Wire::kPlainTcp) {
    close(fd);
    Report(0, peer, "refused: " + why);
    return;
  }
  uint8_t in[512];
  const ssize_t got = recv(fd, in, sizeof in, MSG_DONTWAIT);
  uint16_t peerRef = 0;
  size_t payload = 0;
  ConnectTpdu cr;
  if (got >= static_cast<ssize_t>(kTpktHeaderSize) && ParseTpktHeader(in, &payload) &&
      payload <= static_cast<size_t>(got) - kTpktHeaderSize && ParseConnectTpdu(in + kTpktHeaderSize, payload, &cr) &&
      cr.code == kTpduCr) {
    peerRef = cr.srcRef;
  }
  uint8_t dr[kTpktHeaderSize + 10 + kMaxRefusalDetail];
  const size_t n = BuildDisconnectFrameWithText(peerRef, 0, kReasonCongestion, why.data(), why.size(), dr, sizeof dr);
  send(fd, dr, n, MSG_DONTWAIT | MSG_NOSIGNAL);
  shutdown(fd, SHUT_WR);
  close(fd);
  Report(0, peer, "refused: " + why);
}

// No descriptor left for accept: the spare one is given up for a moment so
// the client is told no instead of waiting in the backlog.
void Server::AcceptWithSpare() {
  if (spare_ < 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    spare_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    return;
  }
  close(spare_);
  sockaddr_storage from{};
  socklen_t length = sizeof from;
  const int fd = accept4(listener_, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC);
  if (fd >= 0) RefuseAtAccept(fd, PeerAddress(from, length), "no descriptors left");
  spare_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void Server::Serve(Connection* c) {
  for (;;) {
    size_t used = 0;
    const LinkEvent event = c->link.Take(c->received.data() + c->begin, c->end - c->begin, &used);
    c->begin += used;
    switch (event) {
      case LinkEvent::kNothing:
        continue;
      case LinkEvent::kNeedMore:
        switch (ReadMore(c)) {
          case Read::kGot:
            continue;
          case Read::kClosed:
            Note(c, c->link.connected() ? "closed by the peer" : "no connection request: closed");
            return;
          case Read::kIdle:
            c->link.Disconnect(kReasonNormal, "idle for " + std::to_string(options_.idleTimeoutS) + " s");
            WriteAll(c->fd, c->link.reply().data(), c->link.reply().size());
            Report(c->id, c->peer, "closed after " + std::to_string(options_.idleTimeoutS) + " s without a request");
            return;
          case Read::kFailed:
            Note(c, std::string("receive failed: ") + std::strerror(errno));
            return;
        }
        return;
      case LinkEvent::kReply:
        if (!WriteAll(c->fd, c->link.reply().data(), c->link.reply().size())) return;
        Note(c, "connected, " + c->link.why());
        continue;
      case LinkEvent::kPeerClosed:
        Note(c, c->link.why());
        return;
      case LinkEvent::kRefused:
        WriteAll(c->fd, c->link.reply().data(), c->link.reply().size());
        Report(c->id, c->peer, "refused: " + c->link.why());
        return;
      case LinkEvent::kRequest:
        if (!Answer(c, c->link.request().data(), c->link.request().size())) return;
        continue;
    }
  }
}

// Plain TCP: the S5 stream framer finds each request in the buffer. What
// cannot be S5 is refused and the connection closed; the peer gets an S5
// error answer when the op code said what answer it waits for.
void Server::ServePlain(Connection* c) {
  for (;;) {
    const uint8_t* at = c->received.data() + c->begin;
    const size_t held = c->end - c->begin;
    const s5tcp::S5Found found = s5tcp::S5FindRequest(at, held);
    if (found.status == s5tcp::S5Status::kComplete) {
      c->begin += found.length;
      if (!Answer(c, at, found.length)) return;
      continue;
    }
    if (found.status == s5tcp::S5Status::kMalformed) {
      const uint8_t error = found.fault == s5tcp::S5Fault::kUnknownOrg ? kErrUnknownOrg : kErrMalformed;
      RefusePlain(c, at, held, error, std::string(found.why) + " (" + std::to_string(found.value) + ")");
      return;
    }
    switch (ReadMore(c)) {
      case Read::kGot:
        continue;
      case Read::kClosed:
        if (held == 0) {
          Note(c, "closed by the peer");
        } else {
          RefusePlain(c, at, held, kErrMalformed,
                      "closed by the peer after " + std::to_string(held) + " bytes of a request");
        }
        return;
      case Read::kIdle:
        Report(c->id, c->peer, "closed after " + std::to_string(options_.idleTimeoutS) + " s without a request");
        return;
      case Read::kFailed:
        Note(c, std::string("receive failed: ") + std::strerror(errno));
        return;
    }
  }
}

// One line, an S5 error answer when the bytes name a fetch or a write, and
// the end of the connection.
void Server::RefusePlain(Connection* c, const uint8_t* data, size_t size, uint8_t error, const std::string& why) {
  const bool readable = size > s5tcp::kS5AtOpCode && data[0] == 'S' && data[1] == '5' &&
                        (data[s5tcp::kS5AtOpCode] == kOpFetch || data[s5tcp::kS5AtOpCode] == kOpWrite);
  if (readable) {
    const std::vector<uint8_t> answer = ErrorAnswer(data[s5tcp::kS5AtOpCode], error);
    WriteAll(c->fd, answer.data(), answer.size());
  }
  Report(c->id, c->peer, "refused: " + why);
}

// A port that serves one operation only. No error number for "the other
// operation" is documented for the modules, so the request is not
// answered: the connection is closed, with a line that says why.
bool Server::RoleRefuses(Connection* c, const uint8_t* request) {
  const uint8_t op = request[s5tcp::kS5AtOpCode];
  const char* refused = nullptr;
  if (endpoint_.role == TcpRole::kFetch && op == kOpWrite) refused = "write request on a fetch port";
  if (endpoint_.role == TcpRole::kWrite && op == kOpFetch) refused = "fetch request on a write port";
  if (refused == nullptr) return false;
  Report(c->id, c->peer, std::string("refused: ") + refused);
  return true;
}

// Reads whatever the socket has, in one call; it blocks only when nothing
// is there, for at most the idle timeout.
Server::Read Server::ReadMore(Connection* c) {
  std::vector<uint8_t>& buffer = c->received;
  if (c->begin == c->end) {
    c->begin = c->end = 0;
  } else if (c->end == buffer.size()) {
    if (c->begin > 0) {
      std::memmove(buffer.data(), buffer.data() + c->begin, c->end - c->begin);
      c->end -= c->begin;
      c->begin = 0;
    } else {
      buffer.resize(buffer.size() * 2 < largestBuffer_ ? buffer.size() * 2 : largestBuffer_);
    }
  }
  for (;;) {
    const ssize_t got = recv(c->fd, buffer.data() + c->end, buffer.size() - c->end, 0);
    if (got > 0) {
      c->end += static_cast<size_t>(got);
      return Read::kGot;
    }
    if (got == 0) return Read::kClosed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Read::kIdle;
    return Read::kFailed;
  }
}

// One request to the controller and its answer back; false when the
// connection ends. The request's bytes stay valid until it returns.
bool Server::Answer(Connection* c, const uint8_t* request, size_t length) {
  if (endpoint_.wire == Wire::kPlainTcp && RoleRefuses(c, request)) return false;
  WaitForCycleEnd(options_.scanMs, SteadyMs());
  std::vector<uint8_t> answer;
  {
    std::lock_guard<std::mutex> lock(shared_.mutex);
    answer = controller_.Handle(request, length);
    if (options_.verbose) {
      std::printf("s5sim: connection %u: %s\n", c->id, DescribeExchange(request, length, answer).c_str());
      std::fflush(stdout);
    }
  }
  if (answer.empty()) {
    const std::string why = UnanswerableReason(request, length);
    if (endpoint_.wire == Wire::kIsoOnTcp) {
      c->link.Disconnect(kReasonProtocolError, why);
      WriteAll(c->fd, c->link.reply().data(), c->link.reply().size());
    }
    Report(c->id, c->peer, "refused: " + why);
    return false;
  }
  c->link.RequestDone();
  if (options_.faults.delayMs != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(options_.faults.delayMs));
  }
  if (options_.faults.dropMidAnswer || options_.faults.exitMidAnswer) {
    if (!SendFaulty(c, answer)) return false;
  }
  Frame(c, answer.data(), answer.size(), true);
  if (!WriteAll(c->fd, c->wire.data(), c->wire.size())) {
    Note(c, std::string("send failed: ") + std::strerror(errno));
    return false;
  }
  ++c->served;
  if (options_.faults.dropAfter != 0 && ++c->answered >= options_.faults.dropAfter) {
    Note(c, "connection dropped after " + std::to_string(c->answered) + " answers");
    return false;
  }
  return true;
}

// `length` bytes of an answer into the connection's wire buffer: DT TPDUs
// (the last with EOT when `whole`) on ISO-on-TCP, the bytes as they are on
// plain TCP.
void Server::Frame(Connection* c, const uint8_t* data, size_t length, bool whole) {
  c->wire.clear();
  if (endpoint_.wire == Wire::kIsoOnTcp) {
    c->link.FrameAnswer(data, length, whole, &c->wire);
  } else {
    c->wire.assign(data, data + length);
  }
}

// The faults that cut an answer in half; false when the connection ends
// here, true when the answer goes out whole after all.
bool Server::SendFaulty(Connection* c, const std::vector<uint8_t>& answer) {
  const bool exitNow = options_.faults.exitMidAnswer && g_exitArmed.exchange(false);
  if (!options_.faults.dropMidAnswer && !exitNow) return true;
  Frame(c, answer.data(), answer.size() / 2, false);
  WriteAll(c->fd, c->wire.data(), c->wire.size());
  if (exitNow) {
    Note(c, "ending the program in the middle of an answer");
    std::_Exit(3);
  }
  Note(c, "connection dropped in the middle of an answer");
  return false;
}

void Server::Note(const Connection* c, const std::string& text) {
  if (!options_.verbose) return;
  std::lock_guard<std::mutex> lock(shared_.mutex);
  std::printf("s5sim: connection %u: %s\n", c->id, text.c_str());
  std::fflush(stdout);
}

// Always logged: refusals and closes by the simulator, with the peer.
void Server::Report(unsigned id, const std::string& peer, const std::string& text) {
  std::lock_guard<std::mutex> lock(shared_.mutex);
  if (id != 0) {
    std::printf("s5sim: connection %u from %s: %s\n", id, peer.c_str(), text.c_str());
  } else {
    std::printf("s5sim: connection from %s: %s\n", peer.c_str(), text.c_str());
  }
  std::fflush(stdout);
}

}  // namespace s5sim
