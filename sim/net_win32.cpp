// The simulator's sockets and threads on Windows: Winsock 2 and threads of
// the C runtime. Sockets are not descriptors of a small table here, so no
// spare is held and the connection limit is the one asked for.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <process.h>

#include <cstdio>

#include "net.h"

namespace s5sim::net {

namespace {

SOCKET Sock(Socket s) { return static_cast<SOCKET>(s); }

std::string PeerAddress(const sockaddr_storage& from, int length) {
  char host[NI_MAXHOST] = "?";
  char service[NI_MAXSERV] = "?";
  getnameinfo(reinterpret_cast<const sockaddr*>(&from), length, host, sizeof host, service, sizeof service,
              NI_NUMERICHOST | NI_NUMERICSERV);
  if (from.ss_family == AF_INET6) return std::string("[") + host + "]:" + service;
  return std::string(host) + ":" + service;
}

int Clamped(size_t n) { return n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(n); }

// Ctrl-C, Ctrl-Break or the console window closing: what was printed is
// flushed and the program ends with status 0, as a server stopped on
// purpose. The threads blocked in Winsock calls end with the process.
BOOL WINAPI OnConsoleStop(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  std::fflush(stdout);
  ExitProcess(0);
}

struct ThreadStart {
  void (*run)(void*);
  void* argument;
};

unsigned __stdcall RunThread(void* start) {
  const ThreadStart s = *static_cast<ThreadStart*>(start);
  delete static_cast<ThreadStart*>(start);
  s.run(s.argument);
  return 0;
}

}  // namespace

bool StartProcess(std::string* error) {
  WSADATA data;
  if (const int rc = WSAStartup(MAKEWORD(2, 2), &data); rc != 0) {
    *error = "cannot start Winsock 2.2 (error " + std::to_string(rc) + ")";
    return false;
  }
  SetConsoleCtrlHandler(OnConsoleStop, TRUE);
  return true;
}

// SO_EXCLUSIVEADDRUSE rather than SO_REUSEADDR: on Windows the latter
// would let a second program bind the same port and take its clients.
Socket ListenOn(const std::string& host, const std::string& port, uint16_t* boundPort, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    *error = "cannot resolve " + host + ": " + gai_strerrorA(rc);
    return kNoSocket;
  }
  SOCKET listener = INVALID_SOCKET;
  for (addrinfo* a = found; a != nullptr && listener == INVALID_SOCKET; a = a->ai_next) {
    const SOCKET s = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s == INVALID_SOCKET) continue;
    const BOOL one = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
    if (bind(s, a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0 && listen(s, 128) == 0) {
      listener = s;
    } else {
      *error = "cannot listen on " + host + ":" + port + ": " + LastError();
      closesocket(s);
    }
  }
  freeaddrinfo(found);
  if (listener == INVALID_SOCKET) return kNoSocket;
  sockaddr_storage bound{};
  int length = sizeof bound;
  getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length);
  *boundPort = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                 : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return static_cast<Socket>(listener);
}

AcceptResult Accept(Socket listener, Socket* accepted, std::string* peer) {
  sockaddr_storage from{};
  int length = sizeof from;
  const SOCKET s = accept(Sock(listener), reinterpret_cast<sockaddr*>(&from), &length);
  if (s == INVALID_SOCKET) {
    const int error = WSAGetLastError();
    if (error == WSAEINTR || error == WSAECONNRESET) return AcceptResult::kAgain;
    if (error == WSAEMFILE || error == WSAENOBUFS) return AcceptResult::kNoDescriptors;
    std::fprintf(stderr, "s5sim: accept: %s\n", LastError().c_str());
    return AcceptResult::kFailed;
  }
  *accepted = static_cast<Socket>(s);
  *peer = PeerAddress(from, length);
  return AcceptResult::kOk;
}

// Winsock takes the timeouts in milliseconds.
void PrepareConnection(Socket s, uint32_t timeoutS) {
  const BOOL one = TRUE;
  setsockopt(Sock(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  if (timeoutS == 0) return;
  const DWORD ms = timeoutS * 1000u;
  setsockopt(Sock(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  setsockopt(Sock(s), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

ReceiveResult Receive(Socket s, uint8_t* data, size_t capacity, size_t* got) {
  const int n = recv(Sock(s), reinterpret_cast<char*>(data), Clamped(capacity), 0);
  if (n > 0) {
    *got = static_cast<size_t>(n);
    return ReceiveResult::kGot;
  }
  if (n == 0) return ReceiveResult::kClosed;
  return WSAGetLastError() == WSAETIMEDOUT ? ReceiveResult::kTimedOut : ReceiveResult::kFailed;
}

// Winsock has no per-call MSG_DONTWAIT: a zero-time select says whether
// the receive would wait.
size_t ReceiveWaiting(Socket s, uint8_t* data, size_t capacity) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(Sock(s), &readable);
  timeval none{};
  if (select(0, &readable, nullptr, nullptr, &none) != 1) return 0;
  const int n = recv(Sock(s), reinterpret_cast<char*>(data), Clamped(capacity), 0);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

bool SendAll(Socket s, const uint8_t* data, size_t length) {
  while (length > 0) {
    const int put = send(Sock(s), reinterpret_cast<const char*>(data), Clamped(length), 0);
    if (put <= 0) return false;
    data += put;
    length -= static_cast<size_t>(put);
  }
  return true;
}

// A refusal is a few dozen bytes, which a fresh connection's send buffer
// always takes at once.
void SendNoWait(Socket s, const uint8_t* data, size_t length) {
  send(Sock(s), reinterpret_cast<const char*>(data), Clamped(length), 0);
}

void ShutdownAndClose(Socket s) {
  shutdown(Sock(s), SD_SEND);
  closesocket(Sock(s));
}

void Close(Socket s) { closesocket(Sock(s)); }

std::string LastError() {
  const int error = WSAGetLastError();
  char text[256] = "";
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                 static_cast<DWORD>(error), 0, text, sizeof text, nullptr);
  std::string message(text, n);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.')) {
    message.pop_back();
  }
  if (message.empty()) message = "Winsock error";
  return message + " (" + std::to_string(error) + ")";
}

uint32_t ConnectionLimit(uint32_t wanted) { return wanted; }

Socket OpenSpare() { return kNoSocket; }

bool StartDetached(void (*run)(void*), void* argument, size_t stackBytes) {
  auto* start = new ThreadStart{run, argument};
  const uintptr_t thread = _beginthreadex(nullptr, static_cast<unsigned>(stackBytes), RunThread, start,
                                          STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == 0) {
    delete start;
    return false;
  }
  CloseHandle(reinterpret_cast<HANDLE>(thread));
  return true;
}

}  // namespace s5sim::net
