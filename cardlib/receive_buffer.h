// What a stream transport received and has not yet handed over, and the
// reads that fill it: shared by the transports that run over TCP
// (ISO-on-TCP, plain TCP). The buffer reads whatever the socket holds in
// each call and waits only when it and the socket are empty.
#pragma once

#include <cstddef>
#include <cstdint>

#include "socket_shim.h"
#include "trace.h"

namespace h1tcp {

// Room for a whole 2072-word answer with the headers around it.
inline constexpr size_t kReceiveBufferSize = 8192;

struct ReceiveBuffer {
  // Bytes received and not yet taken: bytes[begin, end).
  size_t begin = 0;
  size_t end = 0;
  // The receive timeout the socket has (0: none), and whether the next
  // read may block on it: the first read of a receive call, which finds the
  // socket's timeout close to the call's deadline.
  uint32_t socketWaitMs = 0;
  bool firstRead = false;
  uint8_t bytes[kReceiveBufferSize];
};

inline size_t Buffered(const ReceiveBuffer& b) { return b.end - b.begin; }
inline void Forget(ReceiveBuffer* b) { b->begin = b->end = 0; }

// The status a failed receive leaves on a connection: 32 for a timeout,
// 33 for a close or reset by the peer.
uint16_t ReceiveStatus(IoResult r);

// Makes at least `need` bytes (at most kReceiveBufferSize) wait in the
// buffer, reading whatever the socket has in each call, each read traced
// on `flow`. Returns 0 or the status that fails the connection.
uint16_t Fill(ReceiveBuffer* b, SocketHandle s, TraceFlow* flow, size_t need, uint64_t deadline);

// True when bytes wait between messages, where nothing may: bytes left in
// the buffer, or anything on the socket (data, or the peer's end of the
// connection), found by one read that never waits.
bool StrayBytes(ReceiveBuffer* b, SocketHandle s, TraceFlow* flow);

}  // namespace h1tcp
