#include "transport.h"

#include <cstring>

namespace h1link {

namespace {

constexpr uint8_t kMod = 0x7F;  // DT numbers modulo 128

uint8_t Distance(uint8_t from, uint8_t to) { return static_cast<uint8_t>((to - from) & kMod); }

bool SameMac(const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, kMacLength) == 0; }

// A group (multicast or broadcast) address: never the sender of a frame.
bool GroupMac(const uint8_t* mac) { return (mac[0] & 0x01) != 0; }

constexpr uint8_t kClass4Bit = 1u << 4;

}  // namespace

uint8_t ConnectRefusal(const Tpdu& cr) {
  const bool class4 = (cr.classOption & 0xF0) == kClass4 || (cr.alternativeClasses & kClass4Bit) != 0;
  if (!class4 || cr.sizeBelowMin) return kReasonNegotiationFailed;
  return 0;
}

uint32_t RetransmitTime(const Settings& settings, uint32_t peerAckMs, uint64_t roundTripMs) {
  const uint64_t wanted = uint64_t{peerAckMs} + roundTripMs;
  if (wanted < settings.retransmitMs) return settings.retransmitMs;
  if (wanted > settings.maxRetransmitMs) return settings.maxRetransmitMs;
  return static_cast<uint32_t>(wanted);
}

Transport::Transport(Link& link, const uint8_t* ownMac, const Settings& settings)
    : link_(link), settings_(settings), slots_(kSlots) {
  std::memcpy(ownMac_, ownMac, kMacLength);
  if (settings_.credit == 0 || settings_.credit > 15) settings_.credit = 8;
  if (settings_.maxTransmissions == 0) settings_.maxTransmissions = 1;
  if (settings_.maxSizeCode > 10) settings_.maxSizeCode = 10;  // 2048 does not fit a frame
  if (settings_.proposedSizeCode > 10) settings_.proposedSizeCode = 10;
  if (settings_.maxRetransmitMs < settings_.retransmitMs) settings_.maxRetransmitMs = settings_.retransmitMs;
}

Transport::Conn* Transport::Get(int id) {
  if (id < 0 || static_cast<size_t>(id) >= slots_.size()) return nullptr;
  Conn& c = slots_[static_cast<size_t>(id)];
  return c.state == State::kFree || c.state == State::kFrozen || c.state == State::kClosing ? nullptr : &c;
}

const Transport::Conn* Transport::Get(int id) const {
  return const_cast<Transport*>(this)->Get(id);
}

int Transport::FreeSlot(uint64_t now) {
  for (size_t i = 0; i < slots_.size(); ++i) {
    Conn& c = slots_[i];
    if (c.state == State::kFrozen && now >= c.freezeUntil) c.state = State::kFree;
    if (c.state == State::kFree) {
      if (i >= inUse_) inUse_ = i + 1;
      return static_cast<int>(i);
    }
  }
  return -1;
}

// A reference no slot holds, open or frozen: a late TPDU of an old
// connection cannot reach a new one.
uint16_t Transport::NewRef() {
  for (;;) {
    const uint16_t ref = nextRef_++;
    if (ref == 0) continue;
    bool taken = false;
    for (size_t i = 0; i < inUse_; ++i) {
      const Conn& c = slots_[i];
      if (c.state != State::kFree && c.ownRef == ref) {
        taken = true;
        break;
      }
    }
    if (!taken) return ref;
  }
}

void Transport::SendTpdu(const uint8_t* dstMac, const Tpdu& t, bool checksum) {
  const size_t n = EncodeTpdu(t, checksum, tpdu_, kMaxFrameTpdu);
  if (n == 0) return;
  const size_t length = BuildFrame(dstMac, ownMac_, tpdu_, n, frame_);
  if (length != 0) link_.SendFrame(frame_, length);
}

void Transport::SendConnect(Conn& c) {
  // A CR always carries a checksum; a CC as the connection will use it.
  SendTpdu(c.peerMac, c.connect, c.initiator ? true : c.checksum);
}

void Transport::SendAk(Conn& c, uint64_t now) {
  Tpdu ak;
  ak.code = kTpduAk;
  ak.dstRef = c.peerRef;
  ak.nr = c.expectNr;
  ak.credit = settings_.credit;
  SendTpdu(c.peerMac, ak, c.checksum);
  c.lastAkSent = now;
  c.ackDueAt = 0;
  c.unacked = 0;
}

void Transport::SendDt(Conn& c, const OutDt& dt) {
  Tpdu t;
  t.code = kTpduDt;
  t.dstRef = c.peerRef;
  t.nr = dt.nr;
  t.eot = dt.eot;
  t.data = dt.data.data();
  t.dataLength = dt.data.size();
  SendTpdu(c.peerMac, t, c.checksum);
}

void Transport::SendDr(Conn& c, uint8_t reason) {
  Tpdu dr;
  dr.code = kTpduDr;
  dr.dstRef = c.peerRef;
  dr.srcRef = c.ownRef;
  dr.reason = reason;
  SendTpdu(c.peerMac, dr, c.checksum);
}

void Transport::SendDc(const uint8_t* mac, uint16_t dstRef, uint16_t srcRef, bool checksum) {
  Tpdu dc;
  dc.code = kTpduDc;
  dc.dstRef = dstRef;
  dc.srcRef = srcRef;
  SendTpdu(mac, dc, checksum);
}

int Transport::Connect(const uint8_t* peerMac, const uint8_t* calling, size_t callingLength,
                       const uint8_t* called, size_t calledLength, uint64_t now) {
  if (callingLength > kMaxTsap || calledLength > kMaxTsap) return -1;
  const int id = FreeSlot(now);
  if (id < 0) return -1;
  Conn& c = slots_[static_cast<size_t>(id)];
  c = Conn{};
  c.state = State::kConnecting;
  c.initiator = true;
  c.ownRef = NewRef();
  std::memcpy(c.peerMac, peerMac, kMacLength);
  Tpdu& cr = c.connect;
  cr.code = kTpduCr;
  cr.credit = settings_.credit;
  cr.dstRef = 0;
  cr.srcRef = c.ownRef;
  cr.classOption = kClass4;
  cr.sizeCode = settings_.proposedSizeCode;
  cr.ackTimeMs = static_cast<uint16_t>(settings_.ackDelayMs > 0xFFFF ? 0xFFFF : settings_.ackDelayMs);
  cr.callingLength = static_cast<uint8_t>(callingLength);
  if (callingLength != 0) std::memcpy(cr.calling, calling, callingLength);
  cr.calledLength = static_cast<uint8_t>(calledLength);
  if (calledLength != 0) std::memcpy(cr.called, called, calledLength);
  SendConnect(c);
  c.transmissions = 1;
  c.retransmitAt = now + settings_.retransmitMs;
  c.retransmitMs = settings_.retransmitMs;
  c.connectSentAt = now;
  c.lastHeard = now;
  return id;
}

std::vector<int> Transport::TakeAccepted() {
  std::vector<int> ids;
  ids.swap(accepted_);
  return ids;
}

void Transport::Freeze(Conn& c, uint64_t now) {
  c.state = State::kFrozen;
  c.freezeUntil = now + settings_.freezeMs;
  c.retransmitAt = 0;
  c.out.clear();
  c.held.clear();
  c.assembling.clear();
  c.delivered.clear();
}

void Transport::Fail(Conn& c, Failure failure, uint64_t now) {
  c.state = State::kFailed;
  c.failure = failure;
  c.freezeUntil = now + settings_.freezeMs;
  c.retransmitAt = 0;
  c.out.clear();
  c.held.clear();
  c.assembling.clear();
  // Messages already complete stay to be taken.
}

// This side ends the connection on its own: a DR with `reason`, no wait
// for its DC (the peer's repeats are confirmed while the reference is
// frozen).
void Transport::GiveUp(Conn& c, Failure failure, uint8_t reason, uint64_t now) {
  SendDr(c, reason);
  Fail(c, failure, now);
}

void Transport::ProtocolFailure(Conn& c, ProtocolFault fault, uint8_t reason, uint64_t now) {
  GiveUp(c, Failure::kProtocol, reason, now);
  c.fault = fault;
}

void Transport::Release(int id, uint64_t now) {
  if (id < 0 || static_cast<size_t>(id) >= slots_.size()) return;
  Conn& c = slots_[static_cast<size_t>(id)];
  switch (c.state) {
    case State::kOpen:
    case State::kAccepting:
      SendDr(c, kReasonNormal);
      c.state = State::kClosing;
      c.out.clear();
      c.held.clear();
      c.delivered.clear();
      c.assembling.clear();
      c.transmissions = 1;
      c.retransmitAt = now + c.retransmitMs;
      break;
    case State::kConnecting:
    case State::kFailed: {
      const uint64_t until = c.state == State::kFailed ? c.freezeUntil : now + settings_.freezeMs;
      Freeze(c, now);
      c.freezeUntil = until;
      break;
    }
    default:
      break;
  }
}

bool Transport::Send(int id, const uint8_t* data, size_t length, uint64_t now, bool eot) {
  Conn* c = Get(id);
  if (c == nullptr || (c->state != State::kOpen && c->state != State::kAccepting)) return false;
  const size_t room = DtRoom(c->sizeCode, c->checksum);
  size_t done = 0;
  do {
    const size_t n = length - done < room ? length - done : room;
    OutDt dt;
    dt.nr = c->nextNr;
    c->nextNr = static_cast<uint8_t>((c->nextNr + 1) & kMod);
    dt.eot = eot && done + n == length;
    if (n != 0) dt.data.assign(data + done, data + done + n);
    c->out.push_back(std::move(dt));
    done += n;
  } while (done < length);
  PumpSend(*c, now);
  return true;
}

// Sends what the peer's credit allows of the DTs not yet sent.
void Transport::PumpSend(Conn& c, uint64_t now) {
  if (c.state != State::kOpen && c.state != State::kAccepting) return;
  for (OutDt& dt : c.out) {
    if (dt.sent) continue;
    if (Distance(c.lowUnacked, dt.nr) >= c.peerCredit) break;
    SendDt(c, dt);
    dt.sent = true;
    if (c.retransmitAt == 0) {
      c.retransmitAt = now + c.retransmitMs;
      c.transmissions = 1;
    }
  }
}

bool Transport::Receive(int id, std::vector<uint8_t>* message) {
  Conn* c = Get(id);
  if (c == nullptr || c->delivered.empty()) return false;
  *message = std::move(c->delivered.front());
  c->delivered.pop_front();
  return true;
}

bool Transport::HasMessage(int id) const {
  const Conn* c = Get(id);
  return c != nullptr && !c->delivered.empty();
}

bool Transport::SendPending(int id) const {
  const Conn* c = Get(id);
  return c != nullptr && !c->out.empty();
}

void Transport::DiscardReceived(int id) {
  Conn* c = Get(id);
  if (c != nullptr) c->delivered.clear();
}

ConnectionStatus Transport::Status(int id) const {
  ConnectionStatus s;
  s.state = state(id);
  const Conn* c = Get(id);
  if (c == nullptr) return s;
  s.failure = c->failure;
  s.peerReason = c->peerReason;
  s.fault = c->fault;
  s.rejectCause = c->rejectCause;
  s.hasMessage = !c->delivered.empty();
  s.sendPending = !c->out.empty();
  return s;
}

State Transport::state(int id) const {
  if (id < 0 || static_cast<size_t>(id) >= slots_.size()) return State::kFree;
  return slots_[static_cast<size_t>(id)].state;
}
Failure Transport::failure(int id) const {
  const Conn* c = Get(id);
  return c == nullptr ? Failure::kNone : c->failure;
}
uint8_t Transport::sizeCode(int id) const {
  const Conn* c = Get(id);
  return c == nullptr ? 0 : c->sizeCode;
}
bool Transport::checksum(int id) const {
  const Conn* c = Get(id);
  return c != nullptr && c->checksum;
}
uint16_t Transport::ownRef(int id) const {
  if (id < 0 || static_cast<size_t>(id) >= slots_.size()) return 0;
  return slots_[static_cast<size_t>(id)].ownRef;
}
uint8_t Transport::peerReason(int id) const {
  const Conn* c = Get(id);
  return c == nullptr ? 0 : c->peerReason;
}
uint32_t Transport::retransmitMs(int id) const {
  const Conn* c = Get(id);
  return c == nullptr ? 0 : c->retransmitMs;
}
const uint8_t* Transport::peerMac(int id) const {
  const Conn* c = Get(id);
  return c == nullptr ? nullptr : c->peerMac;
}

// An unknown TPDU type on one of our connections is refused with ER,
// which carries the refused header back.
void Transport::RejectUnknownTpdu(const FrameView& f) {
  if (f.tpduLength < 4) return;
  const uint16_t dst = static_cast<uint16_t>(f.tpdu[2] << 8 | f.tpdu[3]);
  for (size_t i = 0; i < inUse_; ++i) {
    Conn& c = slots_[i];
    if ((c.state != State::kOpen && c.state != State::kAccepting) || c.ownRef != dst ||
        !SameMac(c.peerMac, f.src)) {
      continue;
    }
    Tpdu er;
    er.code = kTpduEr;
    er.dstRef = c.peerRef;
    er.reason = kRejectInvalidTpduType;
    const size_t header = static_cast<size_t>(f.tpdu[0]) + 1;
    er.refusedLength = static_cast<uint8_t>(header <= f.tpduLength && header <= 64 ? header : 0);
    std::memcpy(er.refused, f.tpdu, er.refusedLength);
    SendTpdu(c.peerMac, er, c.checksum);
    return;
  }
}

// The connection (any state but free) a TPDU from `src` to `ref` belongs to.
Transport::Conn* Transport::Find(const uint8_t* src, uint16_t ref) {
  for (size_t i = 0; i < inUse_; ++i) {
    Conn& s = slots_[i];
    if (s.state != State::kFree && s.ownRef == ref && SameMac(s.peerMac, src)) return &s;
  }
  return nullptr;
}

void Transport::OnFrame(const uint8_t* frame, size_t length, uint64_t now) {
  FrameView f;
  // A group address as sender is forged or broken: answering it would
  // reach every station.
  if (!ParseFrame(frame, length, &f) || !SameMac(f.dst, ownMac_) || GroupMac(f.src)) return;
  Tpdu t;
  const DecodeResult r = DecodeTpdu(f.tpdu, f.tpduLength, &t);
  // A corrupted TPDU is dropped: its sender tries again.
  if (r == DecodeResult::kUnknownCode) RejectUnknownTpdu(f);
  if (r != DecodeResult::kOk) return;
  if (t.code == kTpduCr) {
    OnCr(f, t, now);
    return;
  }
  // Every other TPDU names our reference.
  Conn* c = Find(f.src, t.dstRef);
  if (t.code == kTpduDr) {
    OnDr(c, f, t, now);
    return;
  }
  if (c == nullptr) return;
  // A connection that uses checksums takes no TPDU without one (a CC may
  // choose non-use, so it is judged on its own).
  if (t.code != kTpduCc && c->checksum && !t.hasChecksum) return;
  switch (c->state) {
    case State::kConnecting:
      if (t.code == kTpduCc) OnCc(*c, t, now);
      return;
    case State::kAccepting:
    case State::kOpen:
      OnOpen(*c, t, now);
      return;
    case State::kClosing:
      if (t.code == kTpduDc) {
        Freeze(*c, now);
        c->cleanEnd = true;
      }
      return;
    default:
      return;  // failed or frozen: late TPDUs of the old connection
  }
}

// A TPDU on a connection that is open or waits for the peer to confirm our CC.
void Transport::OnOpen(Conn& c, const Tpdu& t, uint64_t now) {
  if (t.code == kTpduCc) {
    // Our AK to the CC was lost: the responder repeats its CC.
    if (c.initiator && t.srcRef == c.peerRef) SendAk(c, now);
    return;
  }
  c.lastHeard = now;
  if (c.state == State::kAccepting && (t.code == kTpduDt || t.code == kTpduAk)) {
    c.state = State::kOpen;  // the peer has our CC
    SetRoundTrip(c, now);
    c.retransmitAt = c.out.empty() ? 0 : c.retransmitAt;
  }
  switch (t.code) {
    case kTpduDt:
      OnDt(c, t, now);
      break;
    case kTpduAk:
      OnAk(c, t, now);
      break;
    case kTpduEr:
      ProtocolFailure(c, ProtocolFault::kPeerRejected, kReasonProtocolError, now);
      c.rejectCause = t.reason;
      break;
    default:
      break;
  }
}

// A CR for a connection we hold: our CC was lost (sent again), or it
// comes late for a connection that is open or ended without a confirmed
// DR. After a DR the other side confirmed or sent, the peer has freed its
// reference and may use it again at once: that CR is a new connection.
bool Transport::RepeatedCr(const FrameView& f, const Tpdu& t) {
  for (size_t i = 0; i < inUse_; ++i) {
    Conn& c = slots_[i];
    if (c.state == State::kFree || c.initiator || c.peerRef != t.srcRef || !SameMac(c.peerMac, f.src)) {
      continue;
    }
    if (c.cleanEnd && (c.state == State::kFailed || c.state == State::kFrozen)) continue;
    if (c.state == State::kAccepting) SendConnect(c);
    return true;
  }
  return false;
}

void Transport::OnCr(const FrameView& f, const Tpdu& t, uint64_t now) {
  if (RepeatedCr(f, t)) return;
  Conn probe;
  std::memcpy(probe.peerMac, f.src, kMacLength);
  probe.peerRef = t.srcRef;
  probe.checksum = t.hasChecksum;
  // The TSAPs are judged first, so that their check holds whatever class
  // is offered; then only class 4 (offered or as an alternative) and a
  // TPDU size of at least 128 bytes are served.
  uint8_t reason = accept_ ? accept_(t, f.src) : kReasonAddressUnknown;
  if (reason == 0) reason = ConnectRefusal(t);
  const int id = reason == 0 ? FreeSlot(now) : -1;
  if (id < 0) {
    if (reason == 0) reason = kReasonCongestion;
    probe.ownRef = 0;
    SendDr(probe, reason);
    return;
  }
  Conn& c = slots_[static_cast<size_t>(id)];
  c = Conn{};
  c.state = State::kAccepting;
  c.initiator = false;
  c.ownRef = NewRef();
  c.peerRef = t.srcRef;
  std::memcpy(c.peerMac, f.src, kMacLength);
  const bool peerAsksNoChecksum = t.hasOptions && (t.options & kOptionNoChecksum) != 0;
  c.checksum = !(peerAsksNoChecksum || settings_.selectNoChecksum);
  uint8_t size = t.sizeCode != 0 ? t.sizeCode : kTpduSizeDefaultCode;
  if (size > settings_.maxSizeCode) size = settings_.maxSizeCode;
  c.sizeCode = size;
  c.peerCredit = t.credit;
  Tpdu& cc = c.connect;
  cc = t;
  cc.code = kTpduCc;
  cc.credit = settings_.credit;
  cc.dstRef = t.srcRef;
  cc.srcRef = c.ownRef;
  cc.classOption = kClass4;
  cc.sizeCode = size;
  cc.hasOptions = !c.checksum;
  cc.options = c.checksum ? 0 : kOptionNoChecksum;
  cc.refusedLength = 0;
  cc.ackTimeMs = static_cast<uint16_t>(settings_.ackDelayMs > 0xFFFF ? 0xFFFF : settings_.ackDelayMs);
  c.peerAckMs = t.ackTimeMs;
  c.retransmitMs = RetransmitTime(settings_, c.peerAckMs, 0);
  SendConnect(c);
  c.transmissions = 1;
  c.connectSentAt = now;
  c.retransmitAt = now + settings_.retransmitMs;
  c.lastHeard = now;
  c.lastAkSent = now;
  accepted_.push_back(id);
}

void Transport::OnCc(Conn& c, const Tpdu& t, uint64_t now) {
  const uint8_t size = t.sizeCode != 0 ? t.sizeCode : kTpduSizeDefaultCode;
  if ((t.classOption & 0xF0) != kClass4 || size > c.connect.sizeCode) {
    c.peerRef = t.srcRef;
    ProtocolFailure(c, ProtocolFault::kCcNegotiation, kReasonNegotiationFailed, now);
    return;
  }
  c.peerRef = t.srcRef;
  c.sizeCode = size;
  c.checksum = !(t.hasOptions && (t.options & kOptionNoChecksum) != 0);
  // A CC that keeps checksums on must itself have carried one.
  if (c.checksum && !t.hasChecksum) return;
  c.peerCredit = t.credit;
  c.peerAckMs = t.ackTimeMs;
  SetRoundTrip(c, now);
  c.state = State::kOpen;
  c.retransmitAt = 0;
  c.transmissions = 0;
  c.lastHeard = now;
  SendAk(c, now);  // confirms the CC
}

// The CR/CC exchange has been answered: DTs from now on wait the peer's
// acknowledgement time plus that round trip. An answer to a CR or CC sent
// more than once may belong to any of them: no round trip is taken from it.
void Transport::SetRoundTrip(Conn& c, uint64_t now) {
  const bool once = c.transmissions == 1 && now > c.connectSentAt;
  const uint64_t roundTrip = once ? now - c.connectSentAt : 0;
  c.retransmitMs = RetransmitTime(settings_, c.peerAckMs, roundTrip);
}

bool Transport::Accept(Conn& c, bool eot, const uint8_t* data, size_t length) {
  if (length > kMaxMessage - c.assembling.size()) return false;
  c.assembling.insert(c.assembling.end(), data, data + length);
  if (eot) {
    c.delivered.push_back(std::move(c.assembling));
    c.assembling.clear();
  }
  return true;
}

void Transport::OnDt(Conn& c, const Tpdu& t, uint64_t now) {
  const uint8_t offset = Distance(c.expectNr, t.nr);
  bool atOnce = offset != 0 || settings_.ackDelayMs == 0;
  if (offset == 0) {
    if (!Accept(c, t.eot, t.data, t.dataLength)) {
      ProtocolFailure(c, ProtocolFault::kMessageTooLong, kReasonProtocolError, now);
      return;
    }
    c.expectNr = static_cast<uint8_t>((c.expectNr + 1) & kMod);
    // Early TPDUs that now follow on.
    for (auto it = c.held.find(c.expectNr); it != c.held.end(); it = c.held.find(c.expectNr)) {
      const Held h = std::move(it->second);
      c.held.erase(it);
      if (!Accept(c, h.eot, h.data.data(), h.data.size())) {
        ProtocolFailure(c, ProtocolFault::kMessageTooLong, kReasonProtocolError, now);
        return;
      }
      c.expectNr = static_cast<uint8_t>((c.expectNr + 1) & kMod);
      atOnce = true;  // a gap was filled: tell the sender at once
    }
    ++c.unacked;
    if (c.unacked * 2 >= settings_.credit) atOnce = true;
  } else if (offset < settings_.credit) {
    // Early, inside our window: held until the gap is filled.
    if (c.held.find(t.nr) == c.held.end()) {
      Held h;
      h.eot = t.eot;
      h.data.assign(t.data, t.data + t.dataLength);
      c.held.emplace(t.nr, std::move(h));
    }
  }
  // Duplicates and TPDUs beyond the window are dropped; every DT is
  // answered so the sender learns where we are.
  if (atOnce) SendAk(c, now);
  else if (c.ackDueAt == 0) c.ackDueAt = now + settings_.ackDelayMs;
}

void Transport::OnAk(Conn& c, const Tpdu& t, uint64_t now) {
  size_t sent = 0;
  for (const OutDt& dt : c.out) {
    if (!dt.sent) break;
    ++sent;
  }
  const uint8_t acked = Distance(c.lowUnacked, t.nr);
  // An AK for more than we sent is stale (reordered) or wrong: ignored.
  if (acked > sent) return;
  for (uint8_t i = 0; i < acked; ++i) c.out.pop_front();
  c.lowUnacked = t.nr;
  c.peerCredit = t.credit;
  if (acked > 0) {
    c.transmissions = 1;
    c.retransmitAt = 0;
    for (const OutDt& dt : c.out) {
      if (dt.sent) {
        c.retransmitAt = now + c.retransmitMs;
        break;
      }
    }
  }
  PumpSend(c, now);
}

void Transport::OnDr(Conn* c, const FrameView& f, const Tpdu& t, uint64_t now) {
  if (c == nullptr) {
    // Not ours (any more): confirm, so the peer stops repeating it.
    if (t.dstRef != 0) SendDc(f.src, t.srcRef, t.dstRef, t.hasChecksum);
    return;
  }
  switch (c->state) {
    case State::kConnecting:
      Fail(*c, Failure::kRefused, now);
      c->peerReason = t.reason;
      break;
    case State::kAccepting:
    case State::kOpen:
      SendDc(c->peerMac, t.srcRef, c->ownRef, c->checksum);
      Fail(*c, Failure::kDisconnected, now);
      c->peerReason = t.reason;
      c->cleanEnd = true;
      break;
    case State::kClosing:
    case State::kFailed:
    case State::kFrozen:
      SendDc(c->peerMac, t.srcRef, c->ownRef, c->checksum);
      if (c->state == State::kClosing) {
        Freeze(*c, now);
        c->cleanEnd = true;
      }
      break;
    default:
      break;
  }
}

void Transport::TickOne(Conn& c, uint64_t now) {
  switch (c.state) {
    case State::kFrozen:
      if (now >= c.freezeUntil) c.state = State::kFree;
      return;
    case State::kConnecting:
    case State::kAccepting:
    case State::kClosing:
      if (c.retransmitAt == 0 || now < c.retransmitAt) return;
      if (c.transmissions >= settings_.maxTransmissions) {
        if (c.state == State::kConnecting) Fail(c, Failure::kNoConfirm, now);
        else if (c.state == State::kAccepting) Freeze(c, now);  // nobody holds its id
        else Freeze(c, now);
        return;
      }
      if (c.state == State::kClosing) SendDr(c, kReasonNormal);
      else SendConnect(c);
      ++c.transmissions;
      c.retransmitAt = now + (c.state == State::kClosing ? c.retransmitMs : settings_.retransmitMs);
      return;
    case State::kOpen:
      break;
    default:
      return;
  }
  // Among the DR reasons none says "no answer": a give-up after silence
  // or after every retry goes out as "not specified".
  if (now - c.lastHeard >= settings_.inactivityMs) {
    GiveUp(c, Failure::kInactivity, kReasonNotSpecified, now);
    return;
  }
  if (c.retransmitAt != 0 && now >= c.retransmitAt) {
    if (c.transmissions >= settings_.maxTransmissions) {
      GiveUp(c, Failure::kRetriesExhausted, kReasonNotSpecified, now);
      return;
    }
    for (const OutDt& dt : c.out) {
      if (!dt.sent) break;
      SendDt(c, dt);
    }
    ++c.transmissions;
    c.retransmitAt = now + c.retransmitMs;
  }
  if ((c.ackDueAt != 0 && now >= c.ackDueAt) || now - c.lastAkSent >= settings_.windowMs) SendAk(c, now);
}

void Transport::Tick(uint64_t now) {
  for (size_t i = 0; i < inUse_; ++i) {
    if (slots_[i].state != State::kFree) TickOne(slots_[i], now);
  }
  while (inUse_ > 0 && slots_[inUse_ - 1].state == State::kFree) --inUse_;
}

uint64_t Transport::NextDeadline() const {
  uint64_t next = UINT64_MAX;
  auto consider = [&next](uint64_t t) {
    if (t < next) next = t;
  };
  for (size_t i = 0; i < inUse_; ++i) {
    const Conn& c = slots_[i];
    switch (c.state) {
      case State::kFrozen:
        consider(c.freezeUntil);
        break;
      case State::kConnecting:
      case State::kAccepting:
      case State::kClosing:
        if (c.retransmitAt != 0) consider(c.retransmitAt);
        break;
      case State::kOpen:
        if (c.retransmitAt != 0) consider(c.retransmitAt);
        consider(c.lastHeard + settings_.inactivityMs);
        consider(c.lastAkSent + settings_.windowMs);
        if (c.ackDueAt != 0) consider(c.ackDueAt);
        break;
      default:
        break;
    }
  }
  return next;
}

}  // namespace h1link
