#include "trace.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kesta/bytes.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#else
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#endif

namespace h1tcp {

using kesta::PutBe16;
using kesta::PutLe16;
using kesta::PutLe32;

namespace {

// pcapng blocks (little-endian): section header, interface description
// (raw IPv4 packets), enhanced packet.
constexpr uint32_t kSectionHeaderBlock = 0x0A0D0D0A;
constexpr uint32_t kInterfaceBlock = 1;
constexpr uint32_t kPacketBlock = 6;
constexpr uint16_t kLinkTypeIpv4 = 228;
constexpr size_t kIpHeader = 20;
constexpr size_t kTcpHeader = 20;
// Segments of at most this much payload, like a loopback MTU's.
constexpr size_t kMaxSegment = 16384;

std::FILE* g_file = nullptr;
uint64_t g_written = 0;
// Read without the lock, so that a connection pays nothing while off.
std::atomic<bool> g_on{false};

void PutBe32(uint8_t* p, uint32_t v) {
  PutBe16(p, static_cast<uint16_t>(v >> 16));
  PutBe16(p + 2, static_cast<uint16_t>(v));
}

uint64_t WallClockMicros() {
#if defined(_WIN32)
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  const uint64_t t = (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
  return t / 10 - 11644473600000000ull;  // 100 ns since 1601 to µs since 1970
#else
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
#endif
}

// Only a new or existing regular file, opened without waiting (a FIFO
// would block) and never through a symbolic link or reparse point (the
// trace must not overwrite or create a file the link points at). On
// refusal, `*why` says what was wrong.
std::FILE* OpenTraceFile(const char* path, const char** why) {
  *why = "cannot be opened for writing";
#if defined(_WIN32)
  const HANDLE h = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
      !SetEndOfFile(h)) {
    *why = "is no regular file (a link, a directory or a device)";
    CloseHandle(h);
    return nullptr;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return nullptr;
  }
  std::FILE* f = _fdopen(fd, "wb");
  if (f == nullptr) _close(fd);
  return f;
#else
  const int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == ELOOP) *why = "is a symbolic link";
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = "is no regular file";
    close(fd);
    return nullptr;
  }
  std::FILE* f = ftruncate(fd, 0) == 0 ? fdopen(fd, "wb") : nullptr;
  if (f == nullptr) close(fd);
  return f;
#endif
}

// Writes a block; a failed write ends the trace. Called with the table lock.
void WriteBlock(const uint8_t* block, size_t length) {
  if (g_file == nullptr) return;
  if (g_written + length > kMaxTraceBytes || std::fwrite(block, 1, length, g_file) != length ||
      std::fflush(g_file) != 0) {
    std::fclose(g_file);
    g_file = nullptr;
    g_on = false;
    return;
  }
  g_written += length;
}

uint16_t IpChecksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

void WriteSegment(TraceFlow* flow, bool sent, const uint8_t* data, size_t length) {
  uint8_t block[28 + kIpHeader + kTcpHeader + kMaxSegment + 4 + 4];
  const size_t packet = kIpHeader + kTcpHeader + length;
  const size_t padded = (packet + 3) & ~size_t{3};
  const size_t total = 28 + padded + 4;
  const uint64_t ts = WallClockMicros();
  PutLe32(block, kPacketBlock);
  PutLe32(block + 4, static_cast<uint32_t>(total));
  PutLe32(block + 8, 0);  // interface 0
  PutLe32(block + 12, static_cast<uint32_t>(ts >> 32));
  PutLe32(block + 16, static_cast<uint32_t>(ts));
  PutLe32(block + 20, static_cast<uint32_t>(packet));
  PutLe32(block + 24, static_cast<uint32_t>(packet));
  uint8_t* ip = block + 28;
  std::memset(ip, 0, padded);
  ip[0] = 0x45;
  PutBe16(ip + 2, static_cast<uint16_t>(packet));
  ip[6] = 0x40;  // don't fragment
  ip[8] = 64;
  ip[9] = 6;  // TCP
  PutBe32(ip + 12, sent ? flow->localIp : flow->peerIp);
  PutBe32(ip + 16, sent ? flow->peerIp : flow->localIp);
  PutBe16(ip + 10, IpChecksum(ip, kIpHeader));
  uint8_t* tcp = ip + kIpHeader;
  PutBe16(tcp, sent ? flow->localPort : flow->peerPort);
  PutBe16(tcp + 2, sent ? flow->peerPort : flow->localPort);
  PutBe32(tcp + 4, sent ? flow->sentSeq : flow->receivedSeq);
  PutBe32(tcp + 8, sent ? flow->receivedSeq : flow->sentSeq);
  tcp[12] = 5 << 4;
  tcp[13] = 0x18;  // PSH, ACK
  PutBe16(tcp + 14, 65535);
  std::memcpy(tcp + kTcpHeader, data, length);
  PutLe32(block + 28 + padded, static_cast<uint32_t>(total));
  (sent ? flow->sentSeq : flow->receivedSeq) += static_cast<uint32_t>(length);
  WriteBlock(block, total);
}

void Trace(TraceFlow* flow, bool sent, const uint8_t* data, size_t length) {
  if (!g_on) return;
  LockTable();
  while (g_file != nullptr && length > 0) {
    const size_t n = length < kMaxSegment ? length : kMaxSegment;
    WriteSegment(flow, sent, data, n);
    data += n;
    length -= n;
  }
  UnlockTable();
}

}  // namespace

void TraceOpen() {
  if (g_on) return;  // a second open of the library keeps the trace going
  const char* path = std::getenv(kTraceEnvVar);
  if (path == nullptr || *path == '\0') return;
  const char* why = nullptr;
  std::FILE* f = OpenTraceFile(path, &why);
  if (f == nullptr) {
    std::fprintf(stderr, "H1DLLNT: %s=%s %s; running without a trace\n", kTraceEnvVar, path, why);
    std::fflush(stderr);
    return;
  }
  uint8_t header[28 + 20];
  PutLe32(header, kSectionHeaderBlock);
  PutLe32(header + 4, 28);
  PutLe32(header + 8, 0x1A2B3C4D);
  PutLe16(header + 12, 1);
  PutLe16(header + 14, 0);
  PutLe32(header + 16, 0xFFFFFFFF);  // section length unknown
  PutLe32(header + 20, 0xFFFFFFFF);
  PutLe32(header + 24, 28);
  PutLe32(header + 28, kInterfaceBlock);
  PutLe32(header + 32, 20);
  PutLe16(header + 36, kLinkTypeIpv4);
  PutLe16(header + 38, 0);
  PutLe32(header + 40, 0);  // no snapshot limit
  PutLe32(header + 44, 20);
  LockTable();
  g_file = f;
  g_written = 0;
  g_on = true;
  WriteBlock(header, sizeof header);
  UnlockTable();
}

void TraceClose() {
  LockTable();
  if (g_file != nullptr) std::fclose(g_file);
  g_file = nullptr;
  g_on = false;
  UnlockTable();
}

bool TraceOn() { return g_on; }

void TraceStartFlow(SocketHandle s, TraceFlow* flow) {
  *flow = TraceFlow{};
  sockaddr_storage local{}, peer{};
  socklen_t localLength = sizeof local, peerLength = sizeof peer;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
      getpeername(s, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
    return;
  }
  auto take = [](const sockaddr_storage& a, uint32_t* ip, uint16_t* port) {
    if (a.ss_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
      *ip = ntohl(v4->sin_addr.s_addr);
      *port = ntohs(v4->sin_port);
    } else if (a.ss_family == AF_INET6) {
      *port = ntohs(reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port);
    }
  };
  take(local, &flow->localIp, &flow->localPort);
  take(peer, &flow->peerIp, &flow->peerPort);
}

void TraceSent(TraceFlow* flow, const uint8_t* data, size_t length) { Trace(flow, true, data, length); }
void TraceReceived(TraceFlow* flow, const uint8_t* data, size_t length) { Trace(flow, false, data, length); }

}  // namespace h1tcp
