// The few socket operations the card library needs, the same on POSIX and
// Winsock. Everything that differs between the two lives in socket_shim.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

namespace h1tcp {

#if defined(_WIN32)
using SocketHandle = uintptr_t;  // SOCKET
#else
using SocketHandle = int;
#endif
extern const SocketHandle kNoSocket;

enum class IoResult { kOk, kTimeout, kClosed, kError };

// Starts the socket layer once per process and checks that a TCP socket
// can be created. Returns 0 or kStatusNoSocket.
uint16_t SocketsStart();

// TCP connection to host:port (name or numeric) within the time left until
// `deadlineMs`, with TCP_NODELAY. Returns 0 and the socket, or a connect
// status of h1tcp.h.
uint16_t ConnectTcp(const char* host, const char* port, uint64_t deadlineMs, SocketHandle* out);

// All of `length` bytes with as few send calls as the socket allows, in
// the time left until `deadlineMs` (a peer that stops reading gives kTimeout).
IoResult SendAll(SocketHandle s, const uint8_t* data, size_t length, uint64_t deadlineMs);
// Exactly `length` bytes, waiting at most until `deadlineMs`.
IoResult ReceiveExact(SocketHandle s, uint8_t* data, size_t length, uint64_t deadlineMs);
// Whatever the socket has, up to `capacity` bytes (at least one): read at
// once when something is there, else waited for until `deadlineMs`. A
// deadline already past makes it a check that never waits.
IoResult ReceiveSome(SocketHandle s, uint8_t* data, size_t capacity, uint64_t deadlineMs, size_t* got);
// The same in one blocking receive call bounded by the socket's receive
// timeout, which is set to the time left until `deadlineMs` when
// `*socketWaitMs` (the timeout the socket has now) would end later or more
// than a few milliseconds earlier. One system call when the timeout stays.
IoResult ReceiveWaiting(SocketHandle s, uint8_t* data, size_t capacity, uint64_t deadlineMs,
                        uint32_t* socketWaitMs, size_t* got);

// True when something is waiting to be read at once (data, or the peer's
// end of the connection).
bool Readable(SocketHandle s);

void CloseSocket(SocketHandle s);

// Monotonic milliseconds.
uint64_t NowMs();

// The lock around the connection table.
void LockTable();
void UnlockTable();

}  // namespace h1tcp
