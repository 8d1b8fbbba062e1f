// The card library's entries over ISO-on-TCP. Each H1 connection is one TCP
// connection to the host and port the station map gives for the station,
// opened with a COTP connection request that carries the direction TSAP as
// calling and the station TSAP as called TSAP.
#include "h1tcp.h"

#include <atomic>
#include <cstring>

#include "h1eth/h1_card.h"
#include "h1tcp_adopt.h"
#include "kesta/bytes.h"
#include "kesta/card_abi/blocks.h"
#include "kesta/iso8073/class0.h"
#include "socket_shim.h"
#include "station_map.h"
#include "trace.h"

namespace h1tcp {

using kesta::GetLe16;
using kesta::GetLe32;
using kesta::PutLe16;
using kesta::PutLe32;
using namespace iso8073;

namespace {

// The TPDU size offered in every connection request: 1024 bytes.
constexpr uint8_t kOfferedTpduSizeCode = 10;
// The most a CC may take: TPKT header plus a payload of LI (255) + 1.
constexpr size_t kMaxConfirm = 260;
// A send piece must fit the transfer block behind offset 10.
constexpr size_t kMaxSendLength = kesta::kTransferBlockSize - kesta::kTbSendData;
constexpr size_t kMaxConnectTsap = 16;
constexpr uint32_t kDisconnectWaitMs = 200;
// What one receive call may take from the socket: a whole 2072-word answer
// in 1024-byte TPDUs with their headers.
constexpr size_t kReceiveBufferSize = 8192;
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
  bool used = false;
  SocketHandle socket = kNoSocket;
  uint16_t failure = 0;     // status of the failure that closed it; 0 while it works
  bool midSend = false;     // the last piece sent said that more pieces follow
  uint16_t srcRef = 0;
  uint16_t dstRef = 0;
  size_t maxTpdu = 128;
  // The TPDU being delivered: data bytes not yet read, and whether it ends
  // the message. `tpduLeft` 0 with `tpduEot` true: between messages.
  size_t tpduLeft = 0;
  bool tpduEot = true;
  // Bytes received and not yet taken: rx[rxBegin, rxEnd).
  size_t rxBegin = 0;
  size_t rxEnd = 0;
  uint8_t rx[kReceiveBufferSize];
  // The receive timeout the socket has (0: none), and whether the next
  // read may block on it: the first read of a receive call, which finds the
  // socket's timeout close to the call's deadline.
  uint32_t socketWaitMs = 0;
  bool firstRead = false;
  // Pieces of the message being sent that wait for the rest of it, and
  // when the first of them was handed over.
  size_t txLength = 0;
  uint64_t txSince = 0;
  uint8_t tx[kGatherSize];
  // Where the trace shows this connection.
  TraceFlow flow;
  // What a reconnect needs.
  StationTarget target;
  uint8_t calling[kMaxConnectTsap] = {};
  uint8_t callingLength = 0;
  uint8_t called[kMaxConnectTsap] = {};
  uint8_t calledLength = 0;
};

Connection g_connections[kMaxConnections];
uint16_t g_nextSlot = 0;  // where the search for a free number starts
std::atomic<uint16_t> g_nextRef{1};
std::atomic<uint32_t> g_receiveTimeoutMs{kDefaultReceiveTimeoutMs};
std::atomic<uint32_t> g_sendTimeoutMs{kDefaultSendTimeoutMs};
std::atomic<uint32_t> g_connectTimeoutMs{kDefaultConnectTimeoutMs};

// The defaults block as the last H1SetzeStandardwerte left it.
uint8_t g_defaults[kesta::kDefaultsBlockSize];
bool g_defaultsSet = false;

void InitialDefaults(uint8_t* block) {
  std::memset(block, 0, kesta::kDefaultsBlockSize);
  PutLe16(block + kesta::kDbSize, static_cast<uint16_t>(kesta::kDefaultsBlockSize));
  PutLe16(block + kesta::kDbTimeoutA, static_cast<uint16_t>(kDefaultReceiveTimeoutMs));
  PutLe16(block + kesta::kDbTimeoutB, static_cast<uint16_t>(kDefaultSendTimeoutMs));
  PutLe32(block + kesta::kDbTimeoutMs, kDefaultConnectTimeoutMs);
}

// Connection number (1 to kMaxConnections) to its entry, or nullptr.
Connection* Find(uint16_t number) {
  if (number == 0 || number > kMaxConnections) return nullptr;
  Connection* c = &g_connections[number - 1];
  LockTable();
  const bool used = c->used;
  UnlockTable();
  return used ? c : nullptr;
}

// Forgets what was received and what waited to be sent.
void ResetStreams(Connection* c) {
  c->tpduLeft = 0;
  c->tpduEot = true;
  c->rxBegin = c->rxEnd = 0;
  c->txLength = 0;
}

void Fail(Connection* c, uint16_t status) {
  CloseSocket(c->socket);
  c->socket = kNoSocket;
  c->failure = status;
  ResetStreams(c);
}

// TCP connection, connection request, connection confirm, all by `deadline`.
uint16_t Establish(Connection* c, uint64_t deadline) {
  SocketHandle s = kNoSocket;
  const uint16_t tcp = ConnectTcp(c->target.host, c->target.port, deadline, &s);
  if (tcp != 0) return tcp;
  if (TraceOn()) TraceStartFlow(s, &c->flow);

  ConnectTpdu request;
  request.code = kTpduCr;
  request.srcRef = c->srcRef = g_nextRef.fetch_add(1) | 0x0100;
  request.classOption = 0;
  request.tpduSizeCode = kOfferedTpduSizeCode;
  request.callingLength = c->callingLength;
  std::memcpy(request.calling, c->calling, c->callingLength);
  request.calledLength = c->calledLength;
  std::memcpy(request.called, c->called, c->calledLength);
  uint8_t frame[kMaxConfirm];
  const size_t length = BuildConnectFrame(request, frame, sizeof frame);
  if (length != 0) TraceSent(&c->flow, frame, length);
  if (length == 0 || SendAll(s, frame, length, deadline) != IoResult::kOk) {
    CloseSocket(s);
    return kStatusPeerRefused;
  }

  uint16_t status = 0;
  size_t payload = 0;
  ConnectTpdu confirm;
  switch (ReceiveExact(s, frame, kTpktHeaderSize, deadline)) {
    case IoResult::kOk:
      break;
    case IoResult::kTimeout:
      status = kStatusConnectTimeout;
      break;
    default:
      status = kStatusPeerRefused;  // a peer that rejects the TSAPs may just close
      break;
  }
  if (status == 0) TraceReceived(&c->flow, frame, kTpktHeaderSize);
  if (status == 0 && (!ParseTpktHeader(frame, &payload) || payload > sizeof frame)) {
    status = kStatusBadConfirm;
  }
  if (status == 0) {
    const IoResult r = ReceiveExact(s, frame, payload, deadline);
    if (r == IoResult::kTimeout) status = kStatusConnectTimeout;
    else if (r != IoResult::kOk) status = kStatusPeerRefused;
    else TraceReceived(&c->flow, frame, payload);
  }
  if (status == 0) {
    if (!ParseConnectTpdu(frame, payload, &confirm)) status = kStatusBadConfirm;
    else if (confirm.code == kTpduDr) status = kStatusPeerRefused;
    else if (confirm.code != kTpduCc || confirm.dstRef != c->srcRef ||
             (confirm.classOption & 0xF0) != 0) status = kStatusBadConfirm;
  }
  if (status != 0) {
    CloseSocket(s);
    return status;
  }
  uint8_t code = confirm.tpduSizeCode ? confirm.tpduSizeCode : kTpduSizeDefaultCode;
  if (code < kTpduSizeMinCode || code > kOfferedTpduSizeCode) code = kTpduSizeDefaultCode;
  c->maxTpdu = size_t{1} << code;
  c->dstRef = confirm.srcRef;
  c->socket = s;
  c->socketWaitMs = 0;
  c->failure = 0;
  c->midSend = false;
  ResetStreams(c);
  return 0;
}

// The status a failed receive leaves on a connection.
uint16_t ReceiveStatus(IoResult r) {
  switch (r) {
    case IoResult::kOk: return 0;
    case IoResult::kTimeout: return kStatusReceiveTimeout;
    default: return kStatusPeerClosed;  // closed, or reset by the peer
  }
}

size_t Buffered(const Connection* c) { return c->rxEnd - c->rxBegin; }

// Makes at least `need` bytes (at most kMaxTpduHeader) wait in the
// connection's buffer, reading whatever the socket has in each call.
// Returns 0 or the status that fails the connection.
uint16_t Fill(Connection* c, size_t need, uint64_t deadline) {
  if (Buffered(c) >= need) return 0;
  if (c->rxBegin != 0 && c->rxBegin + need > kReceiveBufferSize) {
    std::memmove(c->rx, c->rx + c->rxBegin, Buffered(c));
    c->rxEnd -= c->rxBegin;
    c->rxBegin = 0;
  } else if (c->rxBegin == c->rxEnd) {
    c->rxBegin = c->rxEnd = 0;
  }
  while (Buffered(c) < need) {
    size_t got = 0;
    uint8_t* space = c->rx + c->rxEnd;
    const size_t room = kReceiveBufferSize - c->rxEnd;
    // The first read of a call blocks on the socket's own timeout (one
    // system call, data there or not); later ones read at once and wait
    // only when the socket is empty.
    const IoResult r = c->firstRead ? ReceiveWaiting(c->socket, space, room, deadline, &c->socketWaitMs, &got)
                                    : ReceiveSome(c->socket, space, room, deadline, &got);
    c->firstRead = false;
    if (r != IoResult::kOk) return ReceiveStatus(r);
    TraceReceived(&c->flow, c->rx + c->rxEnd, got);
    c->rxEnd += got;
  }
  return 0;
}

// True when bytes wait on a connection between messages, where nothing
// may: an answer (or the rest of one) nobody waits for any more, or the
// peer's end of the connection. One read that never waits.
bool StrayBytes(Connection* c) {
  if (c->tpduLeft != 0 || !c->tpduEot || Buffered(c) != 0) return true;
  c->rxBegin = c->rxEnd = 0;
  size_t got = 0;
  const IoResult r = ReceiveSome(c->socket, c->rx, kReceiveBufferSize, 0, &got);
  if (r == IoResult::kOk) TraceReceived(&c->flow, c->rx, got);
  return r != IoResult::kTimeout;
}

// Takes the next TPDU's header from the buffer: a DT gives its data length
// and EOT bit. Returns 0 or the status that fails the connection.
uint16_t NextDt(Connection* c, uint64_t deadline) {
  // A peer that keeps sending empty TPDUs must not hold the caller forever.
  if (NowMs() > deadline) return kStatusReceiveTimeout;
  if (const uint16_t status = Fill(c, kTpktHeaderSize, deadline); status != 0) return status;
  size_t payload = 0;
  if (!ParseTpktHeader(c->rx + c->rxBegin, &payload)) return kStatusMalformed;
  // LI and code first; the rest of the TPDU header follows by LI.
  if (const uint16_t status = Fill(c, kTpktHeaderSize + 2, deadline); status != 0) return status;
  const uint8_t* tpdu = c->rx + c->rxBegin + kTpktHeaderSize;
  const size_t li = tpdu[0];
  if (li < 1 || li + 1 > payload) return kStatusMalformed;
  if (const uint16_t status = Fill(c, kTpktHeaderSize + 1 + li, deadline); status != 0) return status;
  tpdu = c->rx + c->rxBegin + kTpktHeaderSize;
  const uint8_t code = tpdu[1] & 0xF0;
  if (code == kTpduDr) return kStatusPeerClosed;
  if (code != kTpduDt || li < 2) return kStatusMalformed;
  c->tpduLeft = payload - (li + 1);
  c->tpduEot = (tpdu[2] & kDtEot) != 0;
  c->rxBegin += kTpktHeaderSize + 1 + li;
  return 0;
}

// Sends the gathered bytes as DT TPDUs of the negotiated size, EOT on the
// last when `eot`, all of them in one send.
uint16_t Flush(Connection* c, bool eot) {
  const uint64_t deadline = NowMs() + g_sendTimeoutMs.load();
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
uint16_t SendPiece(Connection* c, const uint8_t* data, size_t length, bool more) {
  if (c->txLength != 0 &&
      (c->txLength + length > kGatherSize || NowMs() - c->txSince >= g_sendTimeoutMs.load())) {
    if (const uint16_t status = Flush(c, false); status != 0) return status;
  }
  if (c->txLength == 0) c->txSince = NowMs();
  if (length != 0) std::memcpy(c->tx + c->txLength, data, length);
  c->txLength += length;
  return more ? 0 : Flush(c, true);
}

}  // namespace

}  // namespace h1tcp

using namespace h1tcp;

H1TCP_API uint16_t H1DriverOpen(void) {
  TraceOpen();
  return SocketsStart();
}

H1TCP_API uint16_t H1DriverClose(void) {
  for (uint16_t n = 1; n <= kMaxConnections; ++n) {
    if (Find(n) != nullptr) H1StoppeVerbindung(n);
  }
  TraceClose();
  h1eth::CloseAll();
  return 0;
}

H1TCP_API uint16_t H1StarteVerbindungKarte(void* connectBlock) {
  if (connectBlock == nullptr) return kStatusBadConnectBlock;
  uint8_t* block = static_cast<uint8_t*>(connectBlock);
  auto answer = [block](uint16_t status) {
    PutLe16(block + kesta::kCbStatus, status);
    return status == kStatusTableFull ? uint16_t{0} : status;
  };

  const uint8_t callingLength = block[kesta::kCbOwnTsapLength];
  const uint8_t calledLength = block[kesta::kCbStationTsapLength];
  if (block[kesta::kCbMacLength] != 6 || callingLength > kMaxConnectTsap ||
      calledLength > kMaxConnectTsap) {
    return answer(kStatusBadConnectBlock);
  }
  // The map is read within the connect timeout too.
  const uint64_t deadline = NowMs() + g_connectTimeoutMs.load();
  StationTarget target;
  const uint16_t card = GetLe16(block + kesta::kCbCard);
  if (const uint16_t status = LookupStation(card, block + kesta::kCbMac, deadline, &target); status != 0) {
    return answer(status);
  }
  if (target.h1Interface[0] != '\0') {
    return answer(h1eth::Connect(target.h1Interface, block, g_connectTimeoutMs.load()));
  }
  if (const uint16_t status = SocketsStart(); status != 0) return answer(status);

  // Take a free number; the slow connect runs outside the table lock.
  Connection* c = nullptr;
  uint16_t number = 0;
  // Numbers go round the table, so that a number closed a while ago does
  // not come back at once: a caller that closes a stale number again then
  // misses rather than hitting someone else's new connection.
  LockTable();
  for (uint16_t k = 0; k < kMaxConnections; ++k) {
    const uint16_t i = static_cast<uint16_t>((g_nextSlot + k) % kMaxConnections);
    if (!g_connections[i].used) {
      c = &g_connections[i];
      *c = Connection{};
      c->used = true;
      number = static_cast<uint16_t>(i + 1);
      g_nextSlot = static_cast<uint16_t>((i + 1) % kMaxConnections);
      break;
    }
  }
  UnlockTable();
  if (c == nullptr) return answer(kStatusTableFull);

  c->target = target;
  c->callingLength = callingLength;
  std::memcpy(c->calling, block + kesta::kCbOwnTsap, callingLength);
  c->calledLength = calledLength;
  std::memcpy(c->called, block + kesta::kCbStationTsap, calledLength);
  if (const uint16_t status = Establish(c, deadline); status != 0) {
    LockTable();
    c->used = false;
    UnlockTable();
    return answer(status);
  }
  PutLe16(block + kesta::kCbConnection, number);
  return answer(0);
}

H1TCP_API uint16_t H1StoppeVerbindung(uint16_t connection) {
  if (h1eth::IsH1Number(connection)) return h1eth::Stop(connection);
  Connection* c = Find(connection);
  if (c == nullptr) return kStatusUnknownConnection;
  if (c->socket != kNoSocket) {
    uint8_t frame[kDisconnectFrameSize];
    BuildDisconnectFrame(c->dstRef, c->srcRef, 0, frame);
    TraceSent(&c->flow, frame, sizeof frame);
    SendAll(c->socket, frame, sizeof frame, NowMs() + kDisconnectWaitMs);
    CloseSocket(c->socket);
    c->socket = kNoSocket;
  }
  LockTable();
  c->used = false;
  UnlockTable();
  return 0;
}

H1TCP_API uint16_t H1SendeDaten(void* transferBlock) {
  if (transferBlock == nullptr) return kStatusBadLength;
  uint8_t* block = static_cast<uint8_t*>(transferBlock);
  const uint16_t word = GetLe16(block + kesta::kTbConnection);
  const bool more = (word & kesta::kTbMorePieces) != 0;
  const uint16_t length = GetLe16(block + kesta::kTbLength);
  auto answer = [block](uint16_t status) {
    PutLe16(block + kesta::kTbSendStatus, status);
    return uint16_t{0};
  };

  if (h1eth::IsH1Number(word & 0x7FFF)) {
    if (length > kMaxSendLength) return answer(kStatusBadLength);
    return answer(h1eth::Send(word & 0x7FFF, more, block + kesta::kTbSendData, length,
                              g_connectTimeoutMs.load()));
  }
  Connection* c = Find(word & 0x7FFF);
  if (c == nullptr) return answer(kStatusUnknownConnection);
  if (length > kMaxSendLength) return answer(kStatusBadLength);
  // Between messages nothing may be waiting: whatever arrived since the
  // last answer ended, at any time, is the peer's end of the connection or
  // (the rest of) an answer nobody waits for any more. Either way the new
  // message goes out on a fresh connection.
  if (c->failure == 0 && !c->midSend && StrayBytes(c)) Fail(c, kStatusPeerClosed);
  if (c->failure != 0) {
    // The rest of a message whose start was lost fails too; a new message
    // connects again first.
    if (c->midSend) {
      c->midSend = more;
      return answer(c->failure);
    }
    if (const uint16_t status = Establish(c, NowMs() + g_connectTimeoutMs.load()); status != 0) {
      c->failure = status;
      return answer(status);
    }
  }
  if (const uint16_t status = SendPiece(c, block + kesta::kTbSendData, length, more); status != 0) {
    Fail(c, status);
    c->midSend = more;
    return answer(status);
  }
  c->midSend = more;
  return answer(0);
}

H1TCP_API uint16_t H1LeseDaten(void* transferBlock) {
  if (transferBlock == nullptr) return kStatusBadLength;
  uint8_t* block = static_cast<uint8_t*>(transferBlock);
  PutLe16(block + kesta::kTbReceived, 0);
  auto answer = [block](uint16_t status) {
    PutLe16(block + kesta::kTbReceiveStatus, status);
    return uint16_t{0};
  };

  const uint16_t number = GetLe16(block + kesta::kTbConnection) & 0x7FFF;
  Connection* c = Find(number);
  if (c == nullptr && !h1eth::IsH1Number(number)) return answer(kStatusUnknownConnection);
  // The requested length counts from the start of the block.
  const size_t requested = GetLe16(block + kesta::kTbLength);
  size_t room = requested > kesta::kTbReceiveData ? requested - kesta::kTbReceiveData : 0;
  if (room > kesta::kMaxReceivePiece) room = kesta::kMaxReceivePiece;
  if (room == 0) return answer(kStatusBadLength);
  if (h1eth::IsH1Number(number)) {
    size_t filled = 0;
    const uint16_t status = h1eth::Receive(number, block + kesta::kTbReceiveData, room, &filled,
                                           g_receiveTimeoutMs.load());
    PutLe16(block + kesta::kTbReceived, static_cast<uint16_t>(filled));
    return answer(status);
  }
  if (c->failure != 0) return answer(c->failure);
  // Pieces of a message not ended go out before anything is awaited.
  if (c->txLength != 0) {
    if (const uint16_t status = Flush(c, false); status != 0) {
      Fail(c, status);
      return answer(status);
    }
  }

  // Fill the piece from as many TPDUs of the message as fit. A failure
  // after some data hands that data over as a piece (12) and the failure
  // with the next call, so no byte that arrived is lost.
  const uint64_t deadline = NowMs() + g_receiveTimeoutMs.load();
  c->firstRead = true;
  uint8_t* data = block + kesta::kTbReceiveData;
  size_t filled = 0;
  bool started = false;
  uint16_t failure = 0;
  while (failure == 0) {
    if (c->tpduLeft == 0) {
      if (c->tpduEot && started) break;  // the message ended
      if (!c->tpduEot && filled == room) break;
      failure = NextDt(c, deadline);
      started = true;
      continue;
    }
    started = true;
    if (filled == room) break;
    failure = Fill(c, 1, deadline);
    if (failure != 0) break;
    size_t n = c->tpduLeft < room - filled ? c->tpduLeft : room - filled;
    if (n > Buffered(c)) n = Buffered(c);
    std::memcpy(data + filled, c->rx + c->rxBegin, n);
    c->rxBegin += n;
    filled += n;
    c->tpduLeft -= n;
  }
  if (failure != 0) {
    Fail(c, failure);
    if (filled == 0) return answer(failure);
  }
  PutLe16(block + kesta::kTbReceived, static_cast<uint16_t>(filled));
  const bool ended = failure == 0 && c->tpduLeft == 0 && c->tpduEot;
  return answer(ended ? kStatusDone : kStatusMoreData);
}

H1TCP_API uint16_t H1HoleStandardwerte(void* defaultsBlock) {
  if (defaultsBlock == nullptr) return kStatusBadLength;
  uint8_t* block = static_cast<uint8_t*>(defaultsBlock);
  if (GetLe16(block + kesta::kDbSize) < kesta::kDefaultsBlockSize) return kStatusBadLength;
  LockTable();
  if (!g_defaultsSet) InitialDefaults(g_defaults);
  std::memcpy(block, g_defaults, kesta::kDefaultsBlockSize);
  UnlockTable();
  return 0;
}

H1TCP_API uint16_t H1SetzeStandardwerte(void* defaultsBlock) {
  if (defaultsBlock == nullptr) return kStatusBadLength;
  const uint8_t* block = static_cast<const uint8_t*>(defaultsBlock);
  if (GetLe16(block + kesta::kDbSize) < kesta::kDefaultsBlockSize) return kStatusBadLength;
  uint32_t receive = GetLe16(block + kesta::kDbTimeoutA);
  uint32_t send = GetLe16(block + kesta::kDbTimeoutB);
  const uint32_t connect = GetLe32(block + kesta::kDbTimeoutMs);
  // 95 % of a timeout of kDbFirstTimeoutPastWord (68986) ms or more does not
  // fit the 16-bit words, which the driver then fills with 0xFFFF
  // (DefaultsTimeoutWord): take it from the 32-bit field instead.
  if (connect >= kesta::kDbFirstTimeoutPastWord) {
    receive = send = static_cast<uint32_t>(uint64_t{connect} * 95 / 100);
  }
  LockTable();
  std::memcpy(g_defaults, block, kesta::kDefaultsBlockSize);
  g_defaultsSet = true;
  UnlockTable();
  g_receiveTimeoutMs = receive ? receive : kDefaultReceiveTimeoutMs;
  g_sendTimeoutMs = send ? send : kDefaultSendTimeoutMs;
  g_connectTimeoutMs = connect ? connect : kDefaultConnectTimeoutMs;
  return 0;
}

namespace h1tcp {

// A socket already connected (and past its connection confirm) taken into
// the table as a connection, so that the receive path can be driven from a
// socket pair. Not exported from the library.
uint16_t AdoptConnection(SocketHandle s, size_t maxTpdu) {
  LockTable();
  for (uint16_t i = 0; i < kMaxConnections; ++i) {
    Connection* c = &g_connections[i];
    if (c->used) continue;
    *c = Connection{};
    c->used = true;
    c->socket = s;
    c->maxTpdu = maxTpdu;
    UnlockTable();
    return static_cast<uint16_t>(i + 1);
  }
  UnlockTable();
  return 0;
}

}  // namespace h1tcp
