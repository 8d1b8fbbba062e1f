#include "receive_buffer.h"

#include <cstring>

#include "h1tcp.h"

namespace h1tcp {

uint16_t ReceiveStatus(IoResult r) {
  switch (r) {
    case IoResult::kOk: return 0;
    case IoResult::kTimeout: return kStatusReceiveTimeout;
    default: return kStatusPeerClosed;  // closed, or reset by the peer
  }
}

uint16_t Fill(ReceiveBuffer* b, SocketHandle s, TraceFlow* flow, size_t need, uint64_t deadline) {
  if (Buffered(*b) >= need) return 0;
  if (b->begin != 0 && b->begin + need > kReceiveBufferSize) {
    std::memmove(b->bytes, b->bytes + b->begin, Buffered(*b));
    b->end -= b->begin;
    b->begin = 0;
  } else if (b->begin == b->end) {
    Forget(b);
  }
  while (Buffered(*b) < need) {
    size_t got = 0;
    uint8_t* space = b->bytes + b->end;
    const size_t room = kReceiveBufferSize - b->end;
    // The first read of a call blocks on the socket's own timeout (one
    // system call, data there or not); later ones read at once and wait
    // only when the socket is empty.
    const IoResult r = b->firstRead ? ReceiveWaiting(s, space, room, deadline, &b->socketWaitMs, &got)
                                    : ReceiveSome(s, space, room, deadline, &got);
    b->firstRead = false;
    if (r != IoResult::kOk) return ReceiveStatus(r);
    TraceReceived(flow, space, got);
    b->end += got;
  }
  return 0;
}

bool StrayBytes(ReceiveBuffer* b, SocketHandle s, TraceFlow* flow) {
  if (Buffered(*b) != 0) return true;
  Forget(b);
  size_t got = 0;
  const IoResult r = ReceiveSome(s, b->bytes, kReceiveBufferSize, 0, &got);
  if (r == IoResult::kOk) TraceReceived(flow, b->bytes, got);
  return r != IoResult::kTimeout;
}

}  // namespace h1tcp
