#include "fault_peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "kesta/iso8073/class0.h"
#include "loopback.h"
#include "tcp/s5_stream.h"

namespace e2e {
namespace {

using namespace iso8073;

constexpr int kReceiveTimeoutMs = 2000;
constexpr size_t kSlowChunk = 32;
constexpr auto kSlowPause = std::chrono::microseconds(100);
constexpr uint16_t kOwnRef = 0x4001;

bool SendAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t put = send(fd, p, n, MSG_NOSIGNAL);
    if (put <= 0) return false;
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

// DT TPDUs of at most 1000 data bytes, EOT on the last.
bool SendMessage(int fd, const std::vector<uint8_t>& data) {
  constexpr size_t kRoom = 1000;
  uint8_t frame[kDtFrameOverhead + kRoom];
  size_t at = 0;
  do {
    const size_t n = data.size() - at < kRoom ? data.size() - at : kRoom;
    PutDtHeader(frame, n, at + n == data.size());
    if (n != 0) std::memcpy(frame + kDtFrameOverhead, data.data() + at, n);
    if (!SendAll(fd, frame, kDtFrameOverhead + n)) return false;
    at += n;
  } while (at < data.size());
  return true;
}

}  // namespace

FaultPeer::FaultPeer(PeerFault fault) : fault_(fault) {
  listener_ = posix_test::ListenOnLoopback(&port_, 16);
  if (listener_ >= 0) thread_ = std::thread([this] { Run(); });
}

FaultPeer::~FaultPeer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listener_ >= 0) close(listener_);
}

void FaultPeer::Run() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    const int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) continue;
    serving_ = true;
    ++connections_;
    timeval tv{kReceiveTimeoutMs / 1000, (kReceiveTimeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Serve(fd);
    close(fd);
    serving_ = false;
  }
}

void FaultPeer::WaitIdle(int timeoutMs) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (serving_ && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool FaultPeer::ReadExact(int fd, uint8_t* p, size_t n, bool slow) {
  while (n > 0 && !stop_) {
    const size_t want = slow && n > kSlowChunk ? kSlowChunk : n;
    const ssize_t got = recv(fd, p, want, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
    if (slow) std::this_thread::sleep_for(kSlowPause);
  }
  return n == 0;
}

bool FaultPeer::Handshake(int fd, uint16_t* peerRef) {
  uint8_t frame[kTpktHeaderSize + 256];
  size_t payload = 0;
  ConnectTpdu cr;
  if (!ReadExact(fd, frame, kTpktHeaderSize, false) || !ParseTpktHeader(frame, &payload) ||
      payload > sizeof frame - kTpktHeaderSize || !ReadExact(fd, frame + kTpktHeaderSize, payload, false) ||
      !ParseConnectTpdu(frame + kTpktHeaderSize, payload, &cr) || cr.code != kTpduCr) {
    return false;
  }
  ConnectTpdu cc = cr;
  cc.code = kTpduCc;
  cc.dstRef = cr.srcRef;
  cc.srcRef = kOwnRef;
  cc.classOption = 0;
  *peerRef = cr.srcRef;
  const size_t length = BuildConnectFrame(cc, frame, sizeof frame);
  return length != 0 && SendAll(fd, frame, length);
}

bool FaultPeer::ReadMessage(int fd, std::vector<uint8_t>* message, bool slow) {
  message->clear();
  for (;;) {
    uint8_t header[kTpktHeaderSize];
    size_t payload = 0;
    if (!ReadExact(fd, header, sizeof header, slow) || !ParseTpktHeader(header, &payload)) return false;
    std::vector<uint8_t> tpdu(payload);
    if (!ReadExact(fd, tpdu.data(), payload, slow)) return false;
    if ((tpdu[1] & 0xF0) != kTpduDt || tpdu[0] < 2 || tpdu[0] + 1u > payload) return false;
    message->insert(message->end(), tpdu.begin() + tpdu[0] + 1, tpdu.end());
    if ((tpdu[2] & kDtEot) != 0) return true;
  }
}

bool FaultPeer::ReadPlainRequest(int fd, std::vector<uint8_t>* message) {
  message->clear();
  for (;;) {
    const s5tcp::S5Found f = s5tcp::S5FindRequest(message->data(), message->size());
    if (f.status == s5tcp::S5Status::kComplete) return f.length == message->size();
    if (f.status == s5tcp::S5Status::kMalformed) return false;
    uint8_t byte = 0;
    if (!ReadExact(fd, &byte, 1, false)) return false;
    message->push_back(byte);
  }
}

// Connection after connection, as the library opens them: a connection
// waiting to be accepted ends the one served (the library opens a fresh
// one after stray bytes and leaves the old one).
void FaultPeer::ServePlain(int fd) {
  std::vector<uint8_t> message;
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {listener_, POLLIN, 0}};
    if (poll(p, 2, kReceiveTimeoutMs) <= 0 || (p[0].revents == 0 && p[1].revents != 0)) return;
    if (!ReadPlainRequest(fd, &message)) return;
    if (fault_ == PeerFault::kPlainGarbage) {
      static const char kGarbage[] = "HTTP/1.1 400 Bad Request\r\n\r\n";
      SendAll(fd, reinterpret_cast<const uint8_t*>(kGarbage), sizeof kGarbage - 1);
      return;
    }
    std::vector<uint8_t> answer = plc_.Handle(message.data(), message.size());
    if (fault_ == PeerFault::kPlainResetMidAnswer) {
      SendAll(fd, answer.data(), answer.size() / 2);
      linger hard{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      return;
    }
    const size_t once = answer.size();
    answer.resize(2 * once);
    std::memcpy(answer.data() + once, answer.data(), once);
    if (!SendAll(fd, answer.data(), answer.size())) return;
  }
}

void FaultPeer::Serve(int fd) {
  if (fault_ == PeerFault::kPlainAnswerTwice || fault_ == PeerFault::kPlainGarbage ||
      fault_ == PeerFault::kPlainResetMidAnswer) {
    ServePlain(fd);
    return;
  }
  uint16_t peerRef = 0;
  if (!Handshake(fd, &peerRef)) return;
  std::vector<uint8_t> message;
  switch (fault_) {
    case PeerFault::kGarbageAnswer: {
      if (!ReadMessage(fd, &message, false)) return;
      static const char kGarbage[] = "HTTP/1.1 400 Bad Request\r\n\r\n";
      SendAll(fd, reinterpret_cast<const uint8_t*>(kGarbage), sizeof kGarbage - 1);
      break;
    }
    case PeerFault::kDisconnectRequest: {
      if (!ReadMessage(fd, &message, false)) return;
      uint8_t dr[kDisconnectFrameSize];
      BuildDisconnectFrame(peerRef, kOwnRef, 0, dr);
      SendAll(fd, dr, sizeof dr);
      break;
    }
    case PeerFault::kCloseMidWrite: {
      uint8_t header[kTpktHeaderSize];
      size_t payload = 0;
      if (!ReadExact(fd, header, sizeof header, false) || !ParseTpktHeader(header, &payload)) return;
      std::vector<uint8_t> tpdu(payload);
      ReadExact(fd, tpdu.data(), payload, false);
      // A reset rather than an orderly close: the rest of the request is refused.
      linger hard{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      break;
    }
    case PeerFault::kPlainAnswerTwice:
    case PeerFault::kPlainGarbage:
    case PeerFault::kPlainResetMidAnswer:
      break;
    case PeerFault::kSlowReader:
      while (ReadMessage(fd, &message, true)) {
        const std::vector<uint8_t> answer = plc_.Handle(message.data(), message.size());
        if (answer.empty() || !SendMessage(fd, answer)) return;
      }
      break;
  }
  // Some time for the library to read what was sent before the close.
  if (fault_ != PeerFault::kCloseMidWrite) {
    uint8_t drain[64];
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) > 0) (void)recv(fd, drain, sizeof drain, MSG_DONTWAIT);
  }
}

}  // namespace e2e
