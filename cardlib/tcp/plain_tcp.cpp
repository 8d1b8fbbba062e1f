#include "tcp/plain_tcp.h"

#include <cstdio>
#include <cstring>

#include "h1tcp.h"
#include "kesta/card_abi/blocks.h"
#include "receive_buffer.h"
#include "socket_shim.h"
#include "tcp/s5_stream.h"
#include "trace.h"

namespace plaintcp {

using namespace h1tcp;
using namespace s5tcp;

namespace {

// Connection numbers of this transport: 0x2001 up.
constexpr uint16_t kFirstNumber = 0x2001;
// A whole request of the driver fits: a 2072-word write and its header.
constexpr size_t kGatherSize = 4608;
static_assert(kGatherSize >= kS5HeaderBytes + 2 * 2072);
static_assert(kGatherSize >= kesta::kTransferBlockSize - kesta::kTbSendData);
// The write connection's calling TSAP when the map line names none: the
// driver's WTSAP when the init file sets none.
constexpr char kDefaultWriteTsap[] = "TAMWRITE";
constexpr char kPrefix[] = "tcp:";
constexpr size_t kPrefixLength = sizeof kPrefix - 1;

// Which of a station's two connections this is, when the map line gives
// each its own port.
enum class Role { kBoth, kFetch, kWrite };

struct Connection {
  SocketHandle socket = kNoSocket;
  Role role = Role::kBoth;
  // "tcp:HOST:PORT" of the log lines.
  char label[kMaxHost + kMaxPort + 8] = {};
  // The request being sent: its pieces so far, whether its first bytes (the
  // header) went out already, and whether a request of the other port's
  // kind was already logged.
  size_t txLength = 0;
  bool txStarted = false;
  bool roleLogged = false;
  uint8_t tx[kGatherSize];
  // The answer the last request asks for; `expecting` until its header
  // has arrived.
  S5AnswerShape shape;
  bool expecting = false;
  // Bytes of the answer being delivered not yet handed over (0 between
  // messages), and its whole length.
  size_t answerLeft = 0;
  size_t answerLength = 0;
  ReceiveBuffer rx;
  TraceFlow flow;
};

Connection g_connections[kMaxConnections];

void Log(const Connection* c, const char* what) {
  std::fprintf(stderr, "H1DLLNT %s: %s\n", c->label, what);
  std::fflush(stderr);
}

// The status of a failure and its words from the status table, with what
// was received of the answer; one line a failure.
void LogFailure(const Connection* c, uint16_t status, const char* why) {
  const kesta::CardStatus* row = kesta::FindCardStatus(status);
  char line[256];
  const int n = std::snprintf(line, sizeof line, "status %u, %s%s%s", static_cast<unsigned>(status),
                              row != nullptr ? row->words : "failure", *why ? ": " : "", why);
  const size_t at = n < 0 ? 0 : static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
  if (c->answerLength != 0) {
    std::snprintf(line + at, sizeof line - at, " (%zu of %zu bytes of the answer received)",
                  c->answerLength - c->answerLeft, c->answerLength);
  } else if (c->expecting) {
    std::snprintf(line + at, sizeof line - at, " (%zu bytes received before a whole header)", Buffered(c->rx));
  }
  Log(c, line);
}

void ForgetMessages(Connection* c) {
  Forget(&c->rx);
  c->txLength = 0;
  c->txStarted = false;
  c->expecting = false;
  c->answerLeft = c->answerLength = 0;
}

// The connection ends on a failure; the slot keeps its number.
void Fail(Connection* c) {
  CloseSocket(c->socket);
  c->socket = kNoSocket;
  ForgetMessages(c);
}

// The calling TSAP without the blanks and NULs that pad it.
bool IsWriteTsap(const ConnectRequest& r, const char* writeTsap) {
  size_t n = r.callingLength;
  while (n > 0 && (r.calling[n - 1] == ' ' || r.calling[n - 1] == '\0')) --n;
  return n == std::strlen(writeTsap) && std::memcmp(r.calling, writeTsap, n) == 0;
}

// The port of this connection: with two ports the write connection, known
// by its calling TSAP, takes the second.
const char* ChoosePort(const StationTarget& target, const ConnectRequest& request, Role* role) {
  if (target.writePort[0] == '\0') {
    *role = Role::kBoth;
    return target.port;
  }
  const char* writeTsap = target.writeTsap[0] != '\0' ? target.writeTsap : kDefaultWriteTsap;
  *role = IsWriteTsap(request, writeTsap) ? Role::kWrite : Role::kFetch;
  return *role == Role::kWrite ? target.writePort : target.port;
}

uint16_t Connect(uint16_t slot, const StationTarget& target, const ConnectRequest& request,
                 uint64_t deadline, const Timeouts&) {
  if (const uint16_t status = SocketsStart(); status != 0) return status;
  Connection* c = &g_connections[slot];
  Fail(c);
  const char* port = ChoosePort(target, request, &c->role);
  const bool v6 = std::strchr(target.host, ':') != nullptr;
  std::snprintf(c->label, sizeof c->label, v6 ? "tcp:[%s]:%s" : "tcp:%s:%s", target.host, port);
  c->roleLogged = false;
  SocketHandle s = kNoSocket;
  if (const uint16_t status = ConnectTcp(target.host, port, deadline, &s); status != 0) return status;
  if (TraceOn()) TraceStartFlow(s, &c->flow);
  c->socket = s;
  c->rx.socketWaitMs = 0;
  return 0;
}

// Anything between messages is stray: the rest of an answer nobody read, a
// copy sent again, or the peer's end of the connection. The next request
// then goes out on a fresh connection.
uint16_t IdleStatus(uint16_t slot) {
  Connection* c = &g_connections[slot];
  if (c->answerLeft == 0 && !c->expecting && !StrayBytes(&c->rx, c->socket, &c->flow)) return 0;
  Log(c, "bytes or the end of the connection arrived with no request outstanding: a fresh connection");
  Fail(c);
  return kStatusPeerClosed;
}

// A request of the kind the other port serves goes out all the same (the
// module refuses it), with a line that says which rule routed it here.
void CheckRole(Connection* c, uint8_t op) {
  const bool wrong = (c->role == Role::kFetch && op == kS5OpWrite) ||
                     (c->role == Role::kWrite && op == kS5OpFetch);
  if (!wrong || c->roleLogged) return;
  c->roleLogged = true;
  Log(c, op == kS5OpWrite ? "a write request on the fetch port: does the map line's WTSAP= name the "
                            "init file's WTSAP?"
                          : "a fetch request on the write port: is the init file's RTSAP the map "
                            "line's WTSAP?");
}

// The gathered bytes in one send; the first bytes of a request tell the
// answer it asks for.
uint16_t Flush(Connection* c, uint32_t sendTimeoutMs) {
  if (!c->txStarted) {
    S5Found found;
    c->expecting = true;
    if (!S5ExpectAnswer(c->tx, c->txLength, &c->shape, &found)) c->shape = S5AnswerShape{};
    if (c->txLength > kS5AtOpCode) CheckRole(c, c->tx[kS5AtOpCode]);
  }
  c->txStarted = true;
  TraceSent(&c->flow, c->tx, c->txLength);
  const IoResult r = SendAll(c->socket, c->tx, c->txLength, NowMs() + sendTimeoutMs);
  c->txLength = 0;
  return r == IoResult::kOk ? 0 : kStatusSendFailed;
}

// The pieces of a request go out together when its last piece comes, or
// earlier when the next one finds no room.
uint16_t Send(uint16_t slot, const uint8_t* data, size_t length, bool more, const Timeouts& timeouts) {
  Connection* c = &g_connections[slot];
  uint16_t status = 0;
  if (length > kGatherSize - c->txLength) status = Flush(c, timeouts.sendMs);
  if (status == 0) {
    if (length != 0) std::memcpy(c->tx + c->txLength, data, length);
    c->txLength += length;
    if (!more) status = Flush(c, timeouts.sendMs);
  }
  if (!more) c->txStarted = false;
  if (status != 0) {
    LogFailure(c, status, "");
    Fail(c);
  }
  return status;
}

// The answer's header, judged by the framer as its bytes arrive: sets the
// answer's length. 0 or the status that fails the connection.
uint16_t ReadHeader(Connection* c, uint64_t deadline) {
  for (;;) {
    const size_t have = Buffered(c->rx) < kS5HeaderBytes ? Buffered(c->rx) : kS5HeaderBytes;
    const S5Found f = S5FindAnswer(c->shape, c->rx.bytes + c->rx.begin, have);
    if (f.status == S5Status::kMalformed) {
      char why[96];
      std::snprintf(why, sizeof why, "%s (byte 0x%02X)", f.why, f.value);
      LogFailure(c, kStatusMalformed, why);
      return kStatusMalformed;
    }
    // A whole header the framer still waits behind: the data the request
    // asked for follows.
    if (f.status == S5Status::kComplete || have == kS5HeaderBytes) {
      c->answerLength = f.status == S5Status::kComplete ? f.length : kS5HeaderBytes + c->shape.dataBytes;
      c->answerLeft = c->answerLength;
      c->expecting = false;
      return 0;
    }
    if (const uint16_t status = Fill(&c->rx, c->socket, &c->flow, have + 1, deadline); status != 0) {
      LogFailure(c, status, "");
      return status;
    }
  }
}

// Fills the piece from the answer; 0 or the status that fails the connection.
uint16_t ReadPiece(Connection* c, uint8_t* data, size_t room, uint64_t deadline, size_t* filled) {
  c->rx.firstRead = true;
  if (c->answerLeft == 0) {
    if (const uint16_t status = ReadHeader(c, deadline); status != 0) return status;
  }
  while (*filled < room && c->answerLeft != 0) {
    if (const uint16_t status = Fill(&c->rx, c->socket, &c->flow, 1, deadline); status != 0) {
      LogFailure(c, status, "");
      return status;
    }
    size_t n = c->answerLeft < room - *filled ? c->answerLeft : room - *filled;
    if (n > Buffered(c->rx)) n = Buffered(c->rx);
    std::memcpy(data + *filled, c->rx.bytes + c->rx.begin, n);
    c->rx.begin += n;
    *filled += n;
    c->answerLeft -= n;
  }
  return 0;
}

// A failure after some data hands that data over as a piece (12) and the
// failure with the next call, so no byte that arrived is lost.
ReceiveResult Receive(uint16_t slot, uint8_t* data, size_t room, const Timeouts& timeouts) {
  Connection* c = &g_connections[slot];
  ReceiveResult result;
  if (c->socket == kNoSocket) {
    result.status = result.failure = kStatusPeerClosed;
    return result;
  }
  // Pieces of a request not ended go out before anything is awaited.
  if (c->txLength != 0) result.failure = Flush(c, timeouts.sendMs);
  if (result.failure == 0) {
    result.failure = ReadPiece(c, data, room, NowMs() + timeouts.receiveMs, &result.filled);
  }
  if (result.failure != 0) {
    Fail(c);
    result.status = result.filled == 0 ? result.failure : kStatusMoreData;
    return result;
  }
  result.status = c->answerLeft == 0 ? kStatusDone : kStatusMoreData;
  return result;
}

void Close(uint16_t slot) { Fail(&g_connections[slot]); }

uint16_t Start() {
  TraceOpen();
  return SocketsStart();
}

bool OwnsTarget(const char* text) { return std::strncmp(text, kPrefix, kPrefixLength) == 0; }

// " WTSAP=NAME" behind the ports; NAME as the init file's WTSAP.
const char* ParseWriteTsap(const char* p, StationTarget* target) {
  constexpr char kKey[] = "WTSAP=";
  const char* q = SkipBlanks(p);
  if (q == p || std::strncmp(q, kKey, sizeof kKey - 1) != 0) return p;
  q += sizeof kKey - 1;
  const char* end = q;
  while (!EndOfLine(*end) && *end != ' ' && *end != '\t') ++end;
  return CopyField(q, end, target->writeTsap, sizeof target->writeTsap) ? end : nullptr;
}

// tcp:HOST:PORT or tcp:HOST:FETCHPORT,WRITEPORT, then WTSAP=NAME with two ports.
bool ParseTarget(const char* p, StationTarget* target) {
  p = ParseHost(p + kPrefixLength, target->host, sizeof target->host);
  if (p == nullptr || *p != ':') return false;
  p = ParsePort(p + 1, target->port);
  if (p != nullptr && *p == ',') {
    p = ParsePort(p + 1, target->writePort);
    if (p != nullptr) p = ParseWriteTsap(p, target);
  }
  return p != nullptr && EndOfLine(*SkipBlanks(p));
}

}  // namespace

const Backend kBackend = {
    kFirstNumber, OwnsTarget, ParseTarget, Start, TraceClose, Connect, IdleStatus, Send, Receive, Close,
};

}  // namespace plaintcp
