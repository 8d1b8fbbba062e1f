#include "link.h"

#include <cstdio>
#include <cstring>

#include "controller.h"
#include "kesta/iso8073/class0.h"
#include "kesta/bytes.h"

namespace s5sim {

using namespace iso8073;

namespace {

// The largest request: a header and a write of 65535 words.
constexpr size_t kMaxRequest = kHeaderSize + 2 * 65535;
// Fixed part of a CR: LI, code, dst-ref, src-ref, class.
constexpr size_t kCrFixed = 7;

std::string Trimmed(const uint8_t* p, size_t n) {
  std::string s(reinterpret_cast<const char*>(p), n);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

std::string Hex(uint8_t byte) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", byte);
  return text;
}

// Why a CR's variable part cannot be taken, with the ER cause or DR reason
// that says so; empty when it can.
struct CrFault {
  std::string text;
  bool disconnect = false;  // a DR (a valid request not served) rather than an ER
  uint8_t code = 0;
};

CrFault CheckCrParameters(const uint8_t* tpdu, size_t li) {
  const uint8_t* p = tpdu + kCrFixed;
  const uint8_t* end = tpdu + li + 1;
  while (p < end) {
    if (end - p < 2) return {"a parameter runs past the header", false, kRejectNotSpecified};
    const uint8_t id = p[0];
    const size_t n = p[1];
    p += 2;
    if (n > static_cast<size_t>(end - p)) {
      return {"parameter " + Hex(id) + " runs past the header", false, kRejectNotSpecified};
    }
    if (id == kParamTpduSize) {
      if (n != 1) {
        return {"TPDU size parameter of " + std::to_string(n) + " bytes", false, kRejectInvalidParameterValue};
      }
      if (p[0] > kClass4TpduSizeMaxCode) {
        return {"TPDU size code " + std::to_string(p[0]) + " is not defined", false,
                kRejectInvalidParameterValue};
      }
      if (p[0] < kTpduSizeMinCode) {
        return {"TPDU size " + std::to_string(1u << p[0]) + " below the 128 bytes of class 0", true,
                kReasonNegotiationFailed};
      }
    } else if ((id == kParamCallingTsap || id == kParamCalledTsap) && n > kMaxTsap) {
      return {std::string(id == kParamCallingTsap ? "calling" : "called") + " TSAP of " +
                  std::to_string(n) + " bytes (at most " + std::to_string(kMaxTsap) + ")",
              false, kRejectInvalidParameterValue};
    }
    p += n;
  }
  return {};
}

}  // namespace

uint8_t TpduSizeCode(uint32_t bytes) {
  uint8_t code = kTpduSizeMinCode;
  while (code < kClass0TpduSizeMaxCode && (1u << (code + 1)) <= bytes) ++code;
  return code;
}

LinkEvent Link::Take(const uint8_t* data, size_t size, size_t* used) {
  *used = 0;
  if (state_ == State::kEnded) return LinkEvent::kNeedMore;
  reply_.clear();
  // A stream that does not start as a TPKT is refused on its first bytes,
  // not after waiting for a header that may never come.
  if ((size >= 1 && data[0] != kTpktVersion) || (size >= 2 && data[1] != 0)) {
    return RefuseTpdu(kRejectNotSpecified, data, size < kTpktHeaderSize ? size : kTpktHeaderSize, peerRef_,
                      "not a TPKT (first bytes " + Hex(data[0]) + (size >= 2 ? " " + Hex(data[1]) : "") + ")");
  }
  if (size < kTpktHeaderSize) return LinkEvent::kNeedMore;
  size_t payload = 0;
  if (!ParseTpktHeader(data, &payload)) {
    return RefuseTpdu(kRejectNotSpecified, data, kTpktHeaderSize, peerRef_,
                      "TPKT length " + std::to_string(kesta::GetBe16(data + 2)) + " too short for a TPDU");
  }
  if (payload > size - kTpktHeaderSize) return LinkEvent::kNeedMore;
  *used = kTpktHeaderSize + payload;
  const uint8_t* tpdu = data + kTpktHeaderSize;
  const size_t li = tpdu[0];
  if (li < 1 || li + 1 > payload) {
    return RefuseTpdu(kRejectNotSpecified, tpdu, payload, peerRef_,
                      "TPDU length indicator " + std::to_string(li) + " does not fit its " +
                          std::to_string(payload) + " bytes");
  }
  const uint8_t code = tpdu[1] & 0xF0;
  if (code == kTpduDr) {
    state_ = State::kEnded;
    why_ = "disconnect request";
    return LinkEvent::kPeerClosed;
  }
  if (tpdu[1] == kTpduEr) {
    state_ = State::kEnded;
    why_ = "error TPDU from the peer";
    return LinkEvent::kPeerClosed;
  }
  if (state_ == State::kWaitingForCr) {
    if (code == kTpduCr) return Connect(tpdu, payload);
    return RefuseTpdu(kRejectInvalidTpduType, tpdu, li + 1, 0,
                      (code == kTpduDt ? std::string("DT") : "TPDU " + Hex(tpdu[1])) +
                          " before a connection request");
  }
  if (code == kTpduCr) return RefuseTpdu(kRejectInvalidTpduType, tpdu, li + 1, peerRef_, "second connection request");
  if (code != kTpduDt) return RefuseTpdu(kRejectInvalidTpduType, tpdu, li + 1, peerRef_, "unexpected TPDU " + Hex(tpdu[1]));
  return Data(tpdu, payload);
}

LinkEvent Link::Connect(const uint8_t* tpdu, size_t length) {
  const size_t li = tpdu[0];
  if (li + 1 < kCrFixed) {
    return RefuseTpdu(kRejectNotSpecified, tpdu, li + 1, 0, "connection request shorter than its fixed part");
  }
  const uint16_t peer = kesta::GetBe16(tpdu + 4);
  if (const CrFault fault = CheckCrParameters(tpdu, li); !fault.text.empty()) {
    if (fault.disconnect) return RefuseConnect(fault.code, peer, fault.text);
    return RefuseTpdu(fault.code, tpdu, li + 1, peer, fault.text);
  }
  ConnectTpdu cr;
  if (!ParseConnectTpdu(tpdu, length, &cr)) {
    return RefuseTpdu(kRejectNotSpecified, tpdu, li + 1, peer, "connection request not readable");
  }
  if ((cr.classOption & 0xF0) != 0) {
    return RefuseConnect(kReasonNegotiationFailed, peer, "class " + std::to_string(cr.classOption >> 4) + " requested");
  }
  if (!Accepts(cr.calling, cr.callingLength, true)) {
    return RefuseConnect(kReasonAddressUnknown, peer,
                         "calling TSAP '" + Trimmed(cr.calling, cr.callingLength) + "' not served");
  }
  if (!Accepts(cr.called, cr.calledLength, false)) {
    return RefuseConnect(kReasonAddressUnknown, peer,
                         "called TSAP '" + Trimmed(cr.called, cr.calledLength) + "' not served");
  }
  // A responder keeps or lowers the size offered, never raises it.
  uint8_t code = cr.tpduSizeCode != 0 ? cr.tpduSizeCode : kTpduSizeDefaultCode;
  const uint8_t ours = TpduSizeCode(settings_.tpduSize);
  if (code > ours) code = ours;
  ConnectTpdu cc = cr;
  cc.code = kTpduCc;
  cc.dstRef = cr.srcRef;
  cc.srcRef = ownRef_;
  cc.classOption = 0;
  cc.tpduSizeCode = code;
  reply_.resize(kTpktHeaderSize + 256);
  reply_.resize(BuildConnectFrame(cc, reply_.data(), reply_.size()));
  peerRef_ = cr.srcRef;
  dtRoom_ = (size_t{1} << code) - kDtHeaderSize;
  if (settings_.maxDtData != 0 && settings_.maxDtData < dtRoom_) dtRoom_ = settings_.maxDtData;
  state_ = State::kConnected;
  why_ = "calling TSAP '" + Trimmed(cr.calling, cr.callingLength) + "', called TSAP '" +
         Trimmed(cr.called, cr.calledLength) + "', TPDU size " + std::to_string(1u << code);
  return LinkEvent::kReply;
}

LinkEvent Link::Data(const uint8_t* tpdu, size_t length) {
  const size_t li = tpdu[0];
  if (li < 2) return RefuseTpdu(kRejectNotSpecified, tpdu, li + 1, peerRef_, "DT header of " + std::to_string(li + 1) + " bytes");
  const size_t dataLength = length - (li + 1);
  if (dataLength > kMaxRequest - request_.size()) {
    Disconnect(kReasonProtocolError, "request longer than " + std::to_string(kMaxRequest) + " bytes");
    return LinkEvent::kRefused;
  }
  request_.insert(request_.end(), tpdu + li + 1, tpdu + length);
  return (tpdu[2] & kDtEot) != 0 ? LinkEvent::kRequest : LinkEvent::kNothing;
}

LinkEvent Link::RefuseTpdu(uint8_t cause, const uint8_t* refused, size_t length, uint16_t dstRef,
                           const std::string& text) {
  reply_.resize(kTpktHeaderSize + 8 + kMaxRefusalDetail);
  reply_.resize(BuildErrorFrame(dstRef, cause, refused, length, reply_.data(), reply_.size()));
  state_ = State::kEnded;
  why_ = text;
  return LinkEvent::kRefused;
}

LinkEvent Link::RefuseConnect(uint8_t reason, uint16_t dstRef, const std::string& text) {
  peerRef_ = dstRef;
  Disconnect(reason, text);
  return LinkEvent::kRefused;
}

void Link::Disconnect(uint8_t reason, const std::string& text) {
  reply_.resize(kTpktHeaderSize + 10 + kMaxRefusalDetail);
  reply_.resize(BuildDisconnectFrameWithText(peerRef_, ownRef_, reason, text.data(), text.size(),
                                             reply_.data(), reply_.size()));
  state_ = State::kEnded;
  why_ = text;
}

void Link::FrameAnswer(const uint8_t* data, size_t length, bool eot, std::vector<uint8_t>* out) const {
  const size_t room = dtRoom_ != 0 ? dtRoom_ : (size_t{1} << kTpduSizeDefaultCode) - kDtHeaderSize;
  size_t sent = 0;
  do {
    const size_t n = length - sent < room ? length - sent : room;
    const size_t at = out->size();
    out->resize(at + kDtFrameOverhead + n);
    PutDtHeader(out->data() + at, n, sent + n == length && eot);
    if (n != 0) std::memcpy(out->data() + at + kDtFrameOverhead, data + sent, n);
    sent += n;
  } while (sent < length);
}

bool Link::Accepts(const uint8_t* tsap, size_t length, bool calling) const {
  const std::vector<std::string>& allowed = calling ? settings_.callingTsaps : settings_.calledTsaps;
  if (allowed.empty()) return true;
  const std::string name = Trimmed(tsap, length);
  for (const std::string& a : allowed) {
    if (Trimmed(reinterpret_cast<const uint8_t*>(a.data()), a.size()) == name) return true;
  }
  return false;
}

}  // namespace s5sim
