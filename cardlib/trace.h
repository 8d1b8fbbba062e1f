// The traffic trace: every TPKT the library sends and every byte it
// receives, written as TCP segments over IPv4 to a pcapng file that
// Wireshark and tshark open. Off unless the environment variable
// H1TCP_TRACE names a file when the driver opens the library. Tracing never
// blocks nor fails a transfer: a file that cannot be written (or is not a
// regular file) ends the trace, not the connection.
#pragma once

#include <cstddef>
#include <cstdint>

#include "socket_shim.h"

namespace h1tcp {

inline constexpr char kTraceEnvVar[] = "H1TCP_TRACE";
// The trace stops growing at this size.
inline constexpr uint64_t kMaxTraceBytes = 256ull * 1024 * 1024;

// One TCP connection as the trace shows it: addresses, ports and the next
// sequence number of each direction.
struct TraceFlow {
  uint32_t localIp = 0x7F000001;
  uint32_t peerIp = 0x7F000001;
  uint16_t localPort = 0;
  uint16_t peerPort = 0;
  uint32_t sentSeq = 1;
  uint32_t receivedSeq = 1;
};

// Opens the trace H1TCP_TRACE names, unless one is open already.
void TraceOpen();
void TraceClose();
bool TraceOn();
// The addresses of a new connection (IPv6 ones show as 127.0.0.1).
void TraceStartFlow(SocketHandle s, TraceFlow* flow);
void TraceSent(TraceFlow* flow, const uint8_t* data, size_t length);
void TraceReceived(TraceFlow* flow, const uint8_t* data, size_t length);

}  // namespace h1tcp
