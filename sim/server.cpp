#include "server.h"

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

// A connection's receive buffer starts small and grows up to one whole TPKT.
constexpr size_t kFirstBuffer = 8192;
constexpr size_t kLargestTpktBuffer = kTpktMaxLength + 1;
constexpr size_t kThreadStack = 256 * 1024;
std::atomic<bool> g_exitArmed{true};

}  // namespace

struct Server::Connection {
  Connection(Server* s, net::Socket f, unsigned i, std::string p, const LinkSettings& settings)
      : server(s), fd(f), id(i), peer(std::move(p)), link(settings, static_cast<uint16_t>(0x4000 | (i & 0x3FFF))) {}
  Server* server;
  net::Socket fd;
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
  listener_ = net::ListenOn(endpoint_.host, endpoint_.port, &port_, error);
  if (listener_ == net::kNoSocket) return false;
  spare_ = net::OpenSpare();
  if (shared_.limit == 0) shared_.limit = net::ConnectionLimit(options_.maxConnections);
  return true;
}

void Server::Run() {
  for (;;) {
    net::Socket s = net::kNoSocket;
    std::string peer;
    switch (net::Accept(listener_, &s, &peer)) {
      case net::AcceptResult::kOk:
        break;
      case net::AcceptResult::kAgain:
        continue;
      case net::AcceptResult::kNoDescriptors:
        AcceptWithSpare();
        continue;
      case net::AcceptResult::kFailed:
        return;
    }
    if (shared_.active.load() >= shared_.limit) {
      RefuseAtAccept(s, peer, "connection limit of " + std::to_string(shared_.limit) + " reached");
      continue;
    }
    Admit(s, peer);
  }
}

void Server::Admit(net::Socket s, const std::string& peer) {
  net::PrepareConnection(s, options_.idleTimeoutS);
  auto* c = new Connection(this, s, shared_.nextId.fetch_add(1), peer, settings_);
  shared_.active.fetch_add(1);
  if (!net::StartDetached(&Server::ConnectionThread, c, kThreadStack)) {
    shared_.active.fetch_sub(1);
    delete c;
    RefuseAtAccept(s, peer, "no thread to serve it");
  }
}

void Server::ConnectionThread(void* connection) {
  auto* c = static_cast<Connection*>(connection);
  Server* server = c->server;
  if (server->endpoint_.wire == Wire::kIsoOnTcp) {
    server->Serve(c);
  } else {
    server->ServePlain(c);
  }
  // How many requests each connection had answered, for tests that count.
  server->Note(c, "served " + std::to_string(c->served) + " requests");
  net::Close(c->fd);
  delete c;
  server->shared_.active.fetch_sub(1);
}

// Refused before a thread is spent on it: the CR, when it is already there,
// gives the reference to answer; the DR says why. Plain TCP has no way to
// say it: the connection is closed.
void Server::RefuseAtAccept(net::Socket s, const std::string& peer, const std::string& why) {
  if (endpoint_.wire == Wire::kPlainTcp) {
    net::Close(s);
    Report(0, peer, "refused: " + why);
    return;
  }
  uint8_t in[512];
  const size_t got = net::ReceiveWaiting(s, in, sizeof in);
  uint16_t peerRef = 0;
  size_t payload = 0;
  ConnectTpdu cr;
  if (got >= kTpktHeaderSize && ParseTpktHeader(in, &payload) && payload <= got - kTpktHeaderSize &&
      ParseConnectTpdu(in + kTpktHeaderSize, payload, &cr) && cr.code == kTpduCr) {
    peerRef = cr.srcRef;
  }
  uint8_t dr[kTpktHeaderSize + 10 + kMaxRefusalDetail];
  const size_t n = BuildDisconnectFrameWithText(peerRef, 0, kReasonCongestion, why.data(), why.size(), dr, sizeof dr);
  net::SendNoWait(s, dr, n);
  net::ShutdownAndClose(s);
  Report(0, peer, "refused: " + why);
}

// No descriptor left for accept: the spare one is given up for a moment so
// the client is told no instead of waiting in the backlog.
void Server::AcceptWithSpare() {
  if (spare_ == net::kNoSocket) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    spare_ = net::OpenSpare();
    return;
  }
  net::Close(spare_);
  net::Socket s = net::kNoSocket;
  std::string peer;
  if (net::Accept(listener_, &s, &peer) == net::AcceptResult::kOk) {
    RefuseAtAccept(s, peer, "no descriptors left");
  }
  spare_ = net::OpenSpare();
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
            net::SendAll(c->fd, c->link.reply().data(), c->link.reply().size());
            Report(c->id, c->peer, "closed after " + std::to_string(options_.idleTimeoutS) + " s without a request");
            return;
          case Read::kFailed:
            Note(c, "receive failed: " + net::LastError());
            return;
        }
        return;
      case LinkEvent::kReply:
        if (!net::SendAll(c->fd, c->link.reply().data(), c->link.reply().size())) return;
        Note(c, "connected, " + c->link.why());
        continue;
      case LinkEvent::kPeerClosed:
        Note(c, c->link.why());
        return;
      case LinkEvent::kRefused:
        net::SendAll(c->fd, c->link.reply().data(), c->link.reply().size());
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
        Note(c, "receive failed: " + net::LastError());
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
    net::SendAll(c->fd, answer.data(), answer.size());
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
  size_t got = 0;
  switch (net::Receive(c->fd, buffer.data() + c->end, buffer.size() - c->end, &got)) {
    case net::ReceiveResult::kGot:
      c->end += got;
      return Read::kGot;
    case net::ReceiveResult::kClosed:
      return Read::kClosed;
    case net::ReceiveResult::kTimedOut:
      return Read::kIdle;
    case net::ReceiveResult::kFailed:
      return Read::kFailed;
  }
  return Read::kFailed;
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
      net::SendAll(c->fd, c->link.reply().data(), c->link.reply().size());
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
  if (!net::SendAll(c->fd, c->wire.data(), c->wire.size())) {
    Note(c, "send failed: " + net::LastError());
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
  net::SendAll(c->fd, c->wire.data(), c->wire.size());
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
