// ISO 8073 transport class 4 over H1 frames, as plain code: no clock, no
// sockets, no threads. Frames go out through a Link; received frames and
// the passing of time come in as calls with the current time in
// milliseconds. The card library (initiator) and the simulator (responder)
// both drive one Transport per network interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <vector>

#include "frame.h"
#include "kesta/iso8073/class4.h"

namespace h1link {

// The class 4 TPDUs and codes this engine speaks.
using namespace iso8073;

// Where frames go: the network interface, or a fake in tests.
class Link {
 public:
  virtual ~Link() = default;
  // One complete frame (destination MAC first), at least 60 bytes.
  virtual void SendFrame(const uint8_t* frame, size_t length) = 0;
};

// What a transport is set to: its timers, its credit and what it proposes
// and agrees to.
struct Settings {
  // A CR or CC unanswered this long goes again. DTs and DRs wait the
  // peer's announced acknowledgement time plus the measured round trip,
  // never less than this and never more than maxRetransmitMs.
  uint32_t retransmitMs = 250;
  uint32_t maxRetransmitMs = 10000;
  uint32_t maxTransmissions = 8;    // first sending included; then the connection is given up
  uint32_t inactivityMs = 20000;    // nothing heard this long: the connection is given up
  uint32_t windowMs = 4000;         // an AK at least this often, so the peer keeps the connection
  uint32_t freezeMs = 5000;         // a closed connection's reference stays unused this long
  uint8_t credit = 8;               // DTs the peer may send beyond the last acknowledged (1-15)
  uint8_t proposedSizeCode = 10;    // CR: 1024 bytes
  uint8_t maxSizeCode = 10;         // CC: the largest TPDU agreed to
  bool selectNoChecksum = false;    // CC: choose non-use of the checksum
  // A DT received in order is acknowledged this much later, so that one AK
  // covers several DTs and an answer does not wait behind it; 0: at once.
  // Duplicates, early DTs and half the credit used are acknowledged at once.
  uint32_t ackDelayMs = 0;
};

enum class State : uint8_t {
  kFree,
  kConnecting,  // CR sent, waiting for CC
  kAccepting,   // CC sent, waiting for the peer's first AK or DT
  kOpen,
  kClosing,     // DR sent, waiting for DC
  kFailed,      // given up; the caller still holds the id
  kFrozen,      // closed; the reference is kept from new connections a while
};

enum class Failure : uint8_t {
  kNone,
  kNoConfirm,         // no CC after every CR
  kRefused,           // DR in answer to the CR
  kDisconnected,      // the peer's DR
  kRetriesExhausted,  // a DT unacknowledged after every try
  kInactivity,        // nothing heard for the inactivity time
  kProtocol,          // ER from the peer, or a TPDU that breaks the protocol
};

// What broke the protocol when a connection failed with kProtocol.
enum class ProtocolFault : uint8_t {
  kNone,
  kPeerRejected,   // the peer's ER: it refused a TPDU of ours (the cause is kept)
  kCcNegotiation,  // a CC choosing another class or a larger TPDU size than the CR offered
  kMessageTooLong, // DTs of one message beyond the longest message taken in
};

// Why a responder must refuse a CR whatever its TSAPs (0: it may accept):
// no class 4 among the classes offered, or a TPDU size below 128 bytes.
uint8_t ConnectRefusal(const Tpdu& cr);

// The retransmission time of a connection whose peer announced `peerAckMs`
// (0: none) and whose CR/CC round trip took `roundTripMs`.
uint32_t RetransmitTime(const Settings& settings, uint32_t peerAckMs, uint64_t roundTripMs);

// What a caller needs to know of one connection, in one call: its state,
// why it failed, and whether a message or own data waits.
struct ConnectionStatus {
  State state = State::kFree;
  Failure failure = Failure::kNone;
  uint8_t peerReason = 0;    // the reason of the peer's DR that refused or ended it
  ProtocolFault fault = ProtocolFault::kNone;  // kProtocol: what broke it
  uint8_t rejectCause = 0;   // kPeerRejected: the reject cause of the peer's ER
  bool hasMessage = false;   // a complete message waits to be taken
  bool sendPending = false;  // DTs of this side not yet acknowledged
};

// The reason a responder gives in its DR, or 0 to accept.
using AcceptFn = std::function<uint8_t(const Tpdu& cr, const uint8_t* peerMac)>;

class Transport {
 public:
  static constexpr size_t kSlots = 512;
  // Longest message taken in: a header and a write of 65535 words, with room.
  static constexpr size_t kMaxMessage = 140000;

  Transport(Link& link, const uint8_t* ownMac, const Settings& settings = {});
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends a CR; the id of the new connection, or -1 when the table is full
  // or a TSAP is longer than 32 bytes.
  int Connect(const uint8_t* peerMac, const uint8_t* calling, size_t callingLength,
              const uint8_t* called, size_t calledLength, uint64_t now);
  // Where references start. A program seeds it with something that differs
  // from run to run, so that a restarted peer does not come back with the
  // references of its last run, which we may still hold frozen.
  void SeedReferences(uint16_t first) { nextRef_ = first != 0 ? first : 1; }
  // Responder: CRs are offered to `accept`; none set refuses every CR.
  void SetAccept(AcceptFn accept) { accept_ = std::move(accept); }
  // Ids of connections accepted since the last call.
  std::vector<int> TakeAccepted();

  // One received frame (anything: frames not for us are ignored).
  void OnFrame(const uint8_t* frame, size_t length, uint64_t now);
  // Runs the timers that are due.
  void Tick(uint64_t now);
  // When Tick next has something to do (UINT64_MAX: nothing).
  uint64_t NextDeadline() const;

  // Queues a whole message as DTs, the last with EOT (without it when
  // `eot` is false: the start of a message whose end never comes, for
  // fault injection). False when the connection is not open.
  bool Send(int id, const uint8_t* data, size_t length, uint64_t now, bool eot = true);
  // The next complete message, in order; false when none.
  bool Receive(int id, std::vector<uint8_t>* message);
  bool HasMessage(int id) const;
  // DTs of this side not yet acknowledged.
  bool SendPending(int id) const;
  // Drops messages received and not yet taken.
  void DiscardReceived(int id);
  // The caller is done with the id: an open connection sends DR and waits
  // for DC; then the reference stays frozen for the freeze time.
  void Release(int id, uint64_t now);

  // State, failure and what waits, for an id as Connect or TakeAccepted
  // gave it (an unknown id reads as free).
  ConnectionStatus Status(int id) const;
  State state(int id) const;
  Failure failure(int id) const;
  uint8_t sizeCode(int id) const;
  bool checksum(int id) const;
  uint16_t ownRef(int id) const;
  // The reason of the peer's DR that refused or ended the connection.
  uint8_t peerReason(int id) const;
  // The time a DT of the connection waits for its AK before going again.
  uint32_t retransmitMs(int id) const;
  const uint8_t* peerMac(int id) const;
  const Settings& settings() const { return settings_; }
  const uint8_t* ownMac() const { return ownMac_; }

 private:
  struct OutDt {
    uint8_t nr = 0;
    bool eot = false;
    bool sent = false;
    std::vector<uint8_t> data;
  };
  struct Held {
    bool eot = false;
    std::vector<uint8_t> data;
  };
  struct Conn {
    State state = State::kFree;
    Failure failure = Failure::kNone;
    bool initiator = false;
    uint16_t ownRef = 0;
    uint16_t peerRef = 0;
    uint8_t peerMac[kMacLength] = {};
    Tpdu connect;  // the CR or CC to send again
    bool checksum = true;
    uint8_t sizeCode = kTpduSizeDefaultCode;
    uint8_t peerCredit = 0;
    // Sending.
    uint8_t nextNr = 0;
    uint8_t lowUnacked = 0;
    std::deque<OutDt> out;  // out.front().nr == lowUnacked; sent entries first
    uint64_t retransmitAt = 0;  // 0: no timer
    uint32_t retransmitMs = 0;  // for DTs and DR: derived from the peer's acknowledgement time
    uint64_t connectSentAt = 0;  // the first CR or CC: the round trip is measured from it
    uint16_t peerAckMs = 0;
    uint8_t peerReason = 0;     // the peer's DR
    ProtocolFault fault = ProtocolFault::kNone;
    uint8_t rejectCause = 0;
    bool cleanEnd = false;      // ended by a DR the other side confirmed or sent
    uint32_t transmissions = 0;
    // Receiving.
    uint8_t expectNr = 0;
    std::vector<uint8_t> assembling;
    std::map<uint8_t, Held> held;
    std::deque<std::vector<uint8_t>> delivered;
    uint64_t lastHeard = 0;
    uint64_t lastAkSent = 0;
    uint64_t ackDueAt = 0;   // an AK is owed by then (0: none owed)
    uint8_t unacked = 0;     // DTs taken since the last AK
    uint64_t freezeUntil = 0;
  };

  Conn* Get(int id);
  const Conn* Get(int id) const;
  int FreeSlot(uint64_t now);
  uint16_t NewRef() ;
  void SendTpdu(const uint8_t* dstMac, const Tpdu& t, bool checksum);
  void SendConnect(Conn& c);
  void SendAk(Conn& c, uint64_t now);
  void SendDt(Conn& c, const OutDt& dt);
  void SendDr(Conn& c, uint8_t reason);
  void SendDc(const uint8_t* mac, uint16_t dstRef, uint16_t srcRef, bool checksum);
  void PumpSend(Conn& c, uint64_t now);
  void Fail(Conn& c, Failure failure, uint64_t now);
  void GiveUp(Conn& c, Failure failure, uint8_t reason, uint64_t now);
  void ProtocolFailure(Conn& c, ProtocolFault fault, uint8_t reason, uint64_t now);
  void Freeze(Conn& c, uint64_t now);
  void RejectUnknownTpdu(const FrameView& f);
  Conn* Find(const uint8_t* src, uint16_t ref);
  void OnOpen(Conn& c, const Tpdu& t, uint64_t now);
  void OnCr(const FrameView& f, const Tpdu& t, uint64_t now);
  void OnCc(Conn& c, const Tpdu& t, uint64_t now);
  void OnDt(Conn& c, const Tpdu& t, uint64_t now);
  void OnAk(Conn& c, const Tpdu& t, uint64_t now);
  void OnDr(Conn* c, const FrameView& f, const Tpdu& t, uint64_t now);
  bool Accept(Conn& c, bool eot, const uint8_t* data, size_t length);
  void TickOne(Conn& c, uint64_t now);
  void SetRoundTrip(Conn& c, uint64_t now);
  bool RepeatedCr(const FrameView& f, const Tpdu& t);

  Link& link_;
  uint8_t ownMac_[kMacLength];
  Settings settings_;
  AcceptFn accept_;
  std::vector<Conn> slots_;
  size_t inUse_ = 0;  // slots at and beyond this are free: loops stop here
  std::vector<int> accepted_;
  uint16_t nextRef_ = 1;
  uint8_t tpdu_[kFrameMax];
  uint8_t frame_[kFrameMax];
};

}  // namespace h1link
