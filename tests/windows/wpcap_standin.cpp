// A stand-in for the packet-capture library's wpcap.dll, for testing the
// card library's H1 link under Wine: each handle is a UDP socket to the
// native frame bridge (tests/h1eth/frame_udp_bridge.cpp) on the loopback
// port that KESTA_WPCAP_BRIDGE_PORT names. The handle that reads announces
// itself, at its first read, with a datagram of no bytes, so that the bridge
// sends it the frames that arrive on its interface (a handle that only
// sends never gets any); a frame sent is one datagram. Only the functions the
// card library uses are here, with the library's own signatures.
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct PacketHeader {
  long tvSec;
  long tvUsec;
  unsigned int caplen;
  unsigned int len;
};

// The last frame read and its header stay valid until the handle's next read.
struct Handle {
  SOCKET socket;
  int timeoutMs;
  bool announced;
  PacketHeader header;
  unsigned char frame[2048];
};

void SetError(char* error, const char* text) {
  if (error != nullptr) std::snprintf(error, 256, "%s", text);
}

}  // namespace

extern "C" {

__declspec(dllexport) Handle* __cdecl pcap_open_live(const char* device, int, int, int timeoutMs,
                                                     char* error) {
  (void)device;
  const char* port = std::getenv("KESTA_WPCAP_BRIDGE_PORT");
  if (port == nullptr || std::atoi(port) <= 0 || std::atoi(port) > 65535) {
    SetError(error, "KESTA_WPCAP_BRIDGE_PORT is not set");
    return nullptr;
  }
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
    SetError(error, "WSAStartup failed");
    return nullptr;
  }
  const SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in bridge{};
  bridge.sin_family = AF_INET;
  bridge.sin_port = htons(static_cast<u_short>(std::atoi(port)));
  bridge.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s == INVALID_SOCKET || connect(s, reinterpret_cast<sockaddr*>(&bridge), sizeof bridge) != 0) {
    if (s != INVALID_SOCKET) closesocket(s);
    SetError(error, "the frame bridge cannot be reached");
    return nullptr;
  }
  auto* h = static_cast<Handle*>(std::calloc(1, sizeof(Handle)));
  if (h == nullptr) {
    closesocket(s);
    SetError(error, "out of memory");
    return nullptr;
  }
  h->socket = s;
  h->timeoutMs = timeoutMs > 0 ? timeoutMs : 1;
  return h;
}

// 1 with a frame, 0 when none came within the handle's timeout, -1 on error.
__declspec(dllexport) int __cdecl pcap_next_ex(Handle* h, PacketHeader** header,
                                               const unsigned char** data) {
  if (!h->announced) {
    if (send(h->socket, "", 0, 0) != 0) return -1;
    h->announced = true;
  }
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(h->socket, &readable);
  timeval wait{h->timeoutMs / 1000, (h->timeoutMs % 1000) * 1000};
  const int ready = select(0, &readable, nullptr, nullptr, &wait);
  if (ready < 0) return -1;
  if (ready == 0) return 0;
  const int n = recv(h->socket, reinterpret_cast<char*>(h->frame), sizeof h->frame, 0);
  if (n < 0) return WSAGetLastError() == WSAECONNRESET ? 0 : -1;
  h->header.caplen = static_cast<unsigned int>(n);
  h->header.len = static_cast<unsigned int>(n);
  *header = &h->header;
  *data = h->frame;
  return 1;
}

__declspec(dllexport) int __cdecl pcap_sendpacket(Handle* h, const unsigned char* frame, int length) {
  if (length <= 0) return -1;
  return send(h->socket, reinterpret_cast<const char*>(frame), length, 0) == length ? 0 : -1;
}

__declspec(dllexport) void __cdecl pcap_close(Handle* h) {
  if (h == nullptr) return;
  closesocket(h->socket);
  std::free(h);
}

__declspec(dllexport) int __cdecl pcap_setmintocopy(Handle*, int) { return 0; }

}  // extern "C"
