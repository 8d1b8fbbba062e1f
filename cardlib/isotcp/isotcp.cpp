#include "isotcp.h"

#include <atomic>
#include <cstring>

#include "adopt.h"
#include "h1tcp.h"
#include "kesta/card_abi/blocks.h"
#include "kesta/iso8073/class0.h"
#include "receive_buffer.h"
#include "socket_shim.h"
#include "trace.h"

namespace isotcp {

using namespace h1tcp;
using namespace iso8073;

namespace {

// The TPDU size offered in every connection request: 1024 bytes.
constexpr uint8_t kOfferedTpduSizeCode = 10;
// The most a CC may take: TPKT header plus a payload of LI (255) + 1.
constexpr size_t kMaxConfirm = 260;
// A send piece fits the transfer block behind offset 10.
constexpr size_t kMaxSendLength = kesta::kTransferBlockSize - kesta::kTbSendData;
constexpr uint32_t kDisconnectWaitMs = 200;
// The longest TPDU header: TPKT header, LI and up to 255 bytes behind it.
constexpr size_t kMaxTpduHeader = kTpktHeaderSize + 1 + 255;
static_assert(kMaxTpduHeader <= kReceiveBufferSize);
// The pieces of one message gathered before they go out together.
constexpr size_t kGatherSize = 4608;
static_assert(kGatherSize >= kMaxSendLength);
// The smallest TPDU (128 bytes) carries 125 data bytes: the most DT
// headers a gathered message needs.
constexpr size_t kMaxGatherFrames = kGatherSize / 125 + 1;

struct Connection {
  SocketHandle socket = kNoSocket;
  uint16_t srcRef = 0;
  uint16_t dstRef = 0;
  size_t maxTpdu = 128;
  // The TPDU being delivered: data bytes not yet read, and whether it ends
  // the message. `tpduLeft` 0 with `tpduEot` true: between messages.
  size_t tpduLeft = 0;
  bool tpduEot = true;
  // Bytes received and not yet taken.
  ReceiveBuffer rx;
  // Pieces of the message being sent that wait for the rest of it, and
  // when the first of them was handed over.
  size_t txLength = 0;
  uint64_t txSince = 0;
  uint8_t tx[kGatherSize];
  // Where the trace shows this connection.
  TraceFlow flow;
};

Connection g_connections[kMaxConnections];
std::atomic<uint16_t> g_nextRef{1};

// Forgets what was received and what waited to be sent.
void ResetStreams(Connection* c) {
  c->tpduLeft = 0;
  c->tpduEot = true;
  Forget(&c->rx);
  c->txLength = 0;
}

// The connection ends on a failure; the slot keeps its number.
void Fail(Connection* c) {
  CloseSocket(c->socket);
  c->socket = kNoSocket;
  ResetStreams(c);
}

// The connection request on a fresh TCP connection. 0 or a status.
uint16_t SendConnectRequest(Connection* c, SocketHandle s, const ConnectRequest& r, uint64_t deadline) {
  ConnectTpdu request;
  request.code = kTpduCr;
  request.srcRef = c->srcRef = g_nextRef.fetch_add(1) | 0x0100;
  request.classOption = 0;
  request.tpduSizeCode = kOfferedTpduSizeCode;
  request.callingLength = r.callingLength;
  std::memcpy(request.calling, r.calling, r.callingLength);
  request.calledLength = r.calledLength;
  std::memcpy(request.called, r.called, r.calledLength);
  uint8_t frame[kMaxConfirm];
  const size_t length = BuildConnectFrame(request, frame, sizeof frame);
  if (length != 0) TraceSent(&c->flow, frame, length);
  if (length == 0 || SendAll(s, frame, length, deadline) != IoResult::kOk) return kStatusPeerRefused;
  return 0;
}

// A failed read while the confirm is awaited: a peer that rejects the TSAPs
// may just close.
uint16_t ConfirmReadStatus(IoResult r) {
  return r == IoResult::kTimeout ? kStatusConnectTimeout : kStatusPeerRefused;
}

// The TPKT that answers the connection request, checked as a CC for it.
uint16_t ReceiveConfirm(Connection* c, SocketHandle s, uint64_t deadline, ConnectTpdu* confirm) {
  uint8_t frame[kMaxConfirm];
  IoResult r = ReceiveExact(s, frame, kTpktHeaderSize, deadline);
  if (r != IoResult::kOk) return ConfirmReadStatus(r);
  TraceReceived(&c->flow, frame, kTpktHeaderSize);
  size_t payload = 0;
  if (!ParseTpktHeader(frame, &payload) || payload > sizeof frame) return kStatusBadConfirm;
  r = ReceiveExact(s, frame, payload, deadline);
  if (r != IoResult::kOk) return ConfirmReadStatus(r);
  TraceReceived(&c->flow, frame, payload);
  if (!ParseConnectTpdu(frame, payload, confirm)) return kStatusBadConfirm;
  if (confirm->code == kTpduDr) return kStatusPeerRefused;
  if (confirm->code != kTpduCc || confirm->dstRef != c->srcRef || (confirm->classOption & 0xF0) != 0) {
    return kStatusBadConfirm;
  }
  return 0;
}

// TCP connection, connection request, connection confirm, all by `deadline`.
uint16_t Connect(uint16_t slot, const StationTarget& target, const ConnectRequest& request,
                 uint64_t deadline, const Timeouts&) {
  if (const uint16_t status = SocketsStart(); status != 0) return status;
  Connection* c = &g_connections[slot];
  Fail(c);
  SocketHandle s = kNoSocket;
  if (const uint16_t status = ConnectTcp(target.host, target.port, deadline, &s); status != 0) return status;
  if (TraceOn()) TraceStartFlow(s, &c->flow);
  ConnectTpdu confirm;
  uint16_t status = SendConnectRequest(c, s, request, deadline);
  if (status == 0) status = ReceiveConfirm(c, s, deadline, &confirm);
  if (status != 0) {
    CloseSocket(s);
    return status;
  }
  uint8_t code = confirm.tpduSizeCode ? confirm.tpduSizeCode : kTpduSizeDefaultCode;
  if (code < kTpduSizeMinCode || code > kOfferedTpduSizeCode) code = kTpduSizeDefaultCode;
  c->maxTpdu = size_t{1} << code;
  c->dstRef = confirm.srcRef;
  c->socket = s;
  c->rx.socketWaitMs = 0;
  return 0;
}

size_t Buffered(const Connection* c) { return Buffered(c->rx); }

// Makes at least `need` bytes (at most kMaxTpduHeader) wait in the
// connection's buffer. Returns 0 or the status that fails the connection.
uint16_t Fill(Connection* c, size_t need, uint64_t deadline) {
  return h1tcp::Fill(&c->rx, c->socket, &c->flow, need, deadline);
}

// True when bytes wait on a connection between messages, where nothing
// may: an answer (or the rest of one) nobody waits for any more, or the
// peer's end of the connection. One read that never waits.
bool StrayBytes(Connection* c) {
  if (c->tpduLeft != 0 || !c->tpduEot) return true;
  return h1tcp::StrayBytes(&c->rx, c->socket, &c->flow);
}

// Between messages nothing may be waiting: whatever arrived since the last
// answer ended, at any time, is the peer's end of the connection or (the
// rest of) an answer nobody waits for any more. Either way the new message
// goes out on a fresh connection.
uint16_t IdleStatus(uint16_t slot) {
  Connection* c = &g_connections[slot];
  if (!StrayBytes(c)) return 0;
  Fail(c);
  return kStatusPeerClosed;
}

// Takes the next TPDU's header from the buffer: a DT gives its data length
// and EOT bit. Returns 0 or the status that fails the connection.
uint16_t NextDt(Connection* c, uint64_t deadline) {
  // A peer that keeps sending empty TPDUs must not hold the caller forever.
  if (NowMs() > deadline) return kStatusReceiveTimeout;
  if (const uint16_t status = Fill(c, kTpktHeaderSize, deadline); status != 0) return status;
  size_t payload = 0;
  if (!ParseTpktHeader(c->rx.bytes + c->rx.begin, &payload)) return kStatusMalformed;
  // LI and code first; the rest of the TPDU header follows by LI.
  if (const uint16_t status = Fill(c, kTpktHeaderSize + 2, deadline); status != 0) return status;
  const uint8_t* tpdu = c->rx.bytes + c->rx.begin + kTpktHeaderSize;
  const size_t li = tpdu[0];
  if (li < 1 || li + 1 > payload) return kStatusMalformed;
  if (const uint16_t status = Fill(c, kTpktHeaderSize + 1 + li, deadline); status != 0) return status;
  tpdu = c->rx.bytes + c->rx.begin + kTpktHeaderSize;
  const uint8_t code = tpdu[1] & 0xF0;
  if (code == kTpduDr) return kStatusPeerClosed;
  if (code != kTpduDt || li < 2) return kStatusMalformed;
  c->tpduLeft = payload - (li + 1);
  c->tpduEot = (tpdu[2] & kDtEot) != 0;
  c->rx.begin += kTpktHeaderSize + 1 + li;
  return 0;
}

// Sends the gathered bytes as DT TPDUs of the negotiated size, EOT on the
// last when `eot`, all of them in one send.
uint16_t Flush(Connection* c, bool eot, uint32_t sendTimeoutMs) {
  const uint64_t deadline = NowMs() + sendTimeoutMs;
  const size_t room = c->maxTpdu - kDtHeaderSize;
  uint8_t frames[kGatherSize + kMaxGatherFrames * kDtFrameOverhead];
  size_t out = 0;
  size_t taken = 0;
  do {
    const size_t n = c->txLength - taken < room ? c->txLength - taken : room;
    const bool last = taken + n == c->txLength;
    PutDtHeader(frames + out, n, last && eot);
    if (n != 0) std::memcpy(frames + out + kDtFrameOverhead, c->tx + taken, n);
    out += kDtFrameOverhead + n;
    taken += n;
  } while (taken < c->txLength);
  c->txLength = 0;
  TraceSent(&c->flow, frames, out);
  return SendAll(c->socket, frames, out, deadline) == IoResult::kOk ? 0 : kStatusSendFailed;
}

// Takes a piece of the message being sent. The pieces of a message go out
// together when its last piece comes; a piece that finds the gathered ones
// past their send timeout, or no room behind them, sends them first.
uint16_t SendPiece(Connection* c, const uint8_t* data, size_t length, bool more, uint32_t sendTimeoutMs) {
  if (c->txLength != 0 &&
      (c->txLength + length > kGatherSize || NowMs() - c->txSince >= sendTimeoutMs)) {
    if (const uint16_t status = Flush(c, false, sendTimeoutMs); status != 0) return status;
  }
  if (c->txLength == 0) c->txSince = NowMs();
  if (length != 0) std::memcpy(c->tx + c->txLength, data, length);
  c->txLength += length;
  return more ? 0 : Flush(c, true, sendTimeoutMs);
}

uint16_t Send(uint16_t slot, const uint8_t* data, size_t length, bool more, const Timeouts& timeouts) {
  Connection* c = &g_connections[slot];
  const uint16_t status = SendPiece(c, data, length, more, timeouts.sendMs);
  if (status != 0) Fail(c);
  return status;
}

// Fills the piece from as many TPDUs of the message as fit; 0 or the
// status that fails the connection.
uint16_t ReadPiece(Connection* c, uint8_t* data, size_t room, uint64_t deadline, size_t* filled) {
  c->rx.firstRead = true;
  bool started = false;
  for (;;) {
    if (c->tpduLeft == 0) {
      if (c->tpduEot && started) return 0;  // the message ended
      if (!c->tpduEot && *filled == room) return 0;
      started = true;
      if (const uint16_t status = NextDt(c, deadline); status != 0) return status;
      continue;
    }
    started = true;
    if (*filled == room) return 0;
    if (const uint16_t status = Fill(c, 1, deadline); status != 0) return status;
    size_t n = c->tpduLeft < room - *filled ? c->tpduLeft : room - *filled;
    if (n > Buffered(c)) n = Buffered(c);
    std::memcpy(data + *filled, c->rx.bytes + c->rx.begin, n);
    c->rx.begin += n;
    *filled += n;
    c->tpduLeft -= n;
  }
}

// A failure after some data hands that data over as a piece (12) and the
// failure with the next call, so no byte that arrived is lost.
ReceiveResult Receive(uint16_t slot, uint8_t* data, size_t room, const Timeouts& timeouts) {
  Connection* c = &g_connections[slot];
  ReceiveResult result;
  // Pieces of a message not ended go out before anything is awaited.
  if (c->txLength != 0) result.failure = Flush(c, false, timeouts.sendMs);
  if (result.failure == 0) {
    result.failure = ReadPiece(c, data, room, NowMs() + timeouts.receiveMs, &result.filled);
  }
  if (result.failure != 0) {
    Fail(c);
    result.status = result.filled == 0 ? result.failure : kStatusMoreData;
    return result;
  }
  const bool ended = c->tpduLeft == 0 && c->tpduEot;
  result.status = ended ? kStatusDone : kStatusMoreData;
  return result;
}

void Close(uint16_t slot) {
  Connection* c = &g_connections[slot];
  if (c->socket == kNoSocket) return;
  uint8_t frame[kDisconnectFrameSize];
  BuildDisconnectFrame(c->dstRef, c->srcRef, 0, frame);
  TraceSent(&c->flow, frame, sizeof frame);
  SendAll(c->socket, frame, sizeof frame, NowMs() + kDisconnectWaitMs);
  Fail(c);
}

uint16_t Start() {
  TraceOpen();
  return SocketsStart();
}

bool OwnsTarget(const char*) { return true; }

// host[:port], or [v6 address][:port].
bool ParseTarget(const char* p, StationTarget* target) {
  p = ParseHost(p, target->host, sizeof target->host);
  if (p == nullptr) return false;
  if (*p == ':') {
    p = ParsePort(p + 1, target->port);
    if (p == nullptr) return false;
  } else {
    std::memcpy(target->port, kDefaultPort, sizeof kDefaultPort);
  }
  return EndOfLine(*SkipBlanks(p));
}

}  // namespace

const Backend kBackend = {
    /*firstNumber=*/1, OwnsTarget, ParseTarget, Start, TraceClose, Connect, IdleStatus, Send, Receive, Close,
};

}  // namespace isotcp

namespace h1tcp {

uint16_t AdoptConnection(SocketHandle s, size_t maxTpdu) {
  size_t row = 0;
  while (row < kBackendCount && kBackends[row] != &isotcp::kBackend) ++row;
  uint16_t slot = 0;
  const uint16_t number = TakeConnectionNumber(row, &slot);
  if (number == 0) return 0;
  isotcp::Connection* c = &isotcp::g_connections[slot];
  isotcp::Fail(c);
  c->socket = s;
  c->maxTpdu = maxTpdu;
  return number;
}

}  // namespace h1tcp
