// What the simulator's server needs of the operating system: TCP sockets,
// detached threads, the descriptor budget and the process's start. The
// BSD socket side is in net_posix.cpp, the Winsock side in net_win32.cpp;
// the server itself holds no system call of either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace s5sim::net {

// A socket: a descriptor on POSIX, a SOCKET on Windows (INVALID_SOCKET is
// all ones, so -1 here too).
using Socket = std::intptr_t;
constexpr Socket kNoSocket = -1;

// Once at the start of the program: the socket layer is readied, a send to
// a peer that has gone returns an error instead of ending the program, and
// an interrupt (Ctrl-C) or a request to stop ends the program at once.
// False with a message when the socket layer cannot be used.
bool StartProcess(std::string* error);

// Binds the first address HOST:PORT resolves to and listens on it; the
// socket, with the port it got, or kNoSocket with a message.
Socket ListenOn(const std::string& host, const std::string& port, uint16_t* boundPort, std::string* error);

enum class AcceptResult { kOk, kAgain, kNoDescriptors, kFailed };
// Waits for the next connection; on kOk the socket and the peer as
// "address:port" ("[address]:port" for IPv6). On kFailed the reason is
// printed already.
AcceptResult Accept(Socket listener, Socket* accepted, std::string* peer);

// TCP_NODELAY, and the receive and send timeouts (seconds; 0: none).
void PrepareConnection(Socket s, uint32_t timeoutS);

enum class ReceiveResult { kGot, kClosed, kTimedOut, kFailed };
// One receive of whatever is there, up to `capacity` bytes; it waits no
// longer than the socket's timeout.
ReceiveResult Receive(Socket s, uint8_t* data, size_t capacity, size_t* got);
// What is there at once, without waiting; 0 when nothing is.
size_t ReceiveWaiting(Socket s, uint8_t* data, size_t capacity);

// All of `length` bytes; false when the connection failed or timed out.
bool SendAll(Socket s, const uint8_t* data, size_t length);
// As much as the socket takes at once, for a last word before a close.
void SendNoWait(Socket s, const uint8_t* data, size_t length);

// Ends the sending side (the peer sees the end after what was sent), then
// closes.
void ShutdownAndClose(Socket s);
void Close(Socket s);

// The reason the last failed call of this thread gave, as text.
std::string LastError();

// How many connections fit the process's descriptors, with some kept
// free; `wanted` when they all fit (it says so when they do not).
uint32_t ConnectionLimit(uint32_t wanted);

// A descriptor held back so that a connection can be accepted and refused
// when none are left; kNoSocket where descriptors do not run out so.
Socket OpenSpare();

// `run(argument)` on a detached thread with a stack of `stackBytes`; false
// when no thread could be made.
bool StartDetached(void (*run)(void*), void* argument, size_t stackBytes);

}  // namespace s5sim::net
