// The ISO-on-TCP side of one simulator connection, worked from a buffer of
// received bytes: TPKT framing, the connection request and its confirm, DT
// TPDUs collected into requests, and refusals (ER or DR) that say why. No
// sockets here, so tests and the fuzzer drive it directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace s5sim {

struct LinkSettings {
  uint32_t tpduSize = 1024;               // the largest TPDU it agrees to
  std::vector<std::string> callingTsaps;  // accepted calling TSAPs (none: any)
  std::vector<std::string> calledTsaps;   // accepted called TSAPs (none: any)
  uint32_t maxDtData = 0;                 // data bytes per DT of an answer (0: as negotiated)
};

enum class LinkEvent {
  kNeedMore,    // no complete TPKT yet: read more
  kNothing,     // a TPKT was taken; nothing to send yet
  kReply,       // reply() goes to the peer, then carry on (the CC)
  kRequest,     // request() holds a complete request
  kPeerClosed,  // the peer disconnected (DR, or an ER of its own)
  kRefused,     // reply() goes to the peer, then the connection ends; why() says why
};

class Link {
 public:
  Link(const LinkSettings& settings, uint16_t ownRef) : settings_(settings), ownRef_(ownRef) {}

  // Looks at the received bytes not yet taken and takes at most one TPKT;
  // `*used` is the number of bytes taken. After kRefused or kPeerClosed
  // nothing more is taken.
  LinkEvent Take(const uint8_t* data, size_t size, size_t* used);

  const std::vector<uint8_t>& reply() const { return reply_; }
  // Why the connection was refused; after the CC, what was agreed.
  const std::string& why() const { return why_; }
  const std::vector<uint8_t>& request() const { return request_; }
  void RequestDone() { request_.clear(); }
  bool connected() const { return state_ == State::kConnected; }

  // `length` bytes of an answer as DT TPDUs of the agreed size, appended to
  // `out`; EOT on the last when `eot`.
  void FrameAnswer(const uint8_t* data, size_t length, bool eot, std::vector<uint8_t>* out) const;
  // Ends the connection from this side: a DR with `reason` and `text` into
  // reply(), `text` into why().
  void Disconnect(uint8_t reason, const std::string& text);

 private:
  enum class State { kWaitingForCr, kConnected, kEnded };

  LinkEvent Connect(const uint8_t* tpdu, size_t length);
  LinkEvent Data(const uint8_t* tpdu, size_t length);
  LinkEvent RefuseTpdu(uint8_t cause, const uint8_t* refused, size_t length, uint16_t dstRef,
                       const std::string& text);
  LinkEvent RefuseConnect(uint8_t reason, uint16_t dstRef, const std::string& text);
  bool Accepts(const uint8_t* tsap, size_t length, bool calling) const;

  const LinkSettings& settings_;
  const uint16_t ownRef_;
  State state_ = State::kWaitingForCr;
  uint16_t peerRef_ = 0;
  size_t dtRoom_ = 0;
  std::vector<uint8_t> reply_;
  std::vector<uint8_t> request_;
  std::string why_;
};

// The largest TPDU size code (2^code bytes) at or below `bytes`, 7 to 11.
uint8_t TpduSizeCode(uint32_t bytes);

}  // namespace s5sim
