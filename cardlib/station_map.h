// The station map: which host and port carry the connections to a station,
// by card number and the station's 6-byte Ethernet address.
//
//   # comment (also ';')
//   0 080006010203 = 127.0.0.1:102
//   0 08:00:06:01:02:04 = plc4.example:1102
//   1 * = 192.168.1.10            (any other station of card 1, port 102)
//   0 0800060102AA = [::1]:102
//   2 * = h1:eth1                 (H1 frames on interface eth1)
//   3 * = tcp:192.168.1.20:2000,2001   (plain TCP: fetch port, write port)
//
// An exact address wins over '*'; of several equal lines the first counts.
// The target behind '=' is read by the transport whose syntax it is
// (backend.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace h1tcp {

inline constexpr size_t kMaxHost = 256;
inline constexpr size_t kMaxPort = 8;

inline constexpr size_t kMaxInterfaceName = 64;  // Windows adapter names are GUIDs
inline constexpr size_t kMaxTargetTsap = 16;      // as a connect block's

struct StationTarget {
  uint8_t backend = 0;  // the row of kBackends that carries the connections
  char host[kMaxHost] = {};
  char port[kMaxPort] = {};
  // Set for "h1:IFACE": H1 frames on that interface, no host or port.
  char h1Interface[kMaxInterfaceName] = {};
  // Set for "tcp:HOST:FETCHPORT,WRITEPORT": the write connection's port,
  // and the calling TSAP that marks a connection as the write connection.
  char writePort[kMaxPort] = {};
  char writeTsap[kMaxTargetTsap + 1] = {};
};

// One line of the map. Returns true for a map line (filled in), false for a
// blank line, a comment or a line it cannot read.
struct MapLine {
  uint16_t card = 0;
  bool anyStation = false;
  uint8_t mac[6] = {};
  StationTarget target;
};
bool ParseMapLine(const char* line, MapLine* out);

// For the transports' target syntax: blanks skipped, the end of a map line
// (end of text, line feed, or a comment), and [from, to) copied into a
// NUL-terminated field of `capacity` bytes (false when empty or too long).
const char* SkipBlanks(const char* p);
bool EndOfLine(char c);
bool CopyField(const char* from, const char* to, char* field, size_t capacity);
// A host name or IPv4 address up to ':', a blank or the end of the line,
// or an IPv6 address in brackets, copied into `host`; the text behind it,
// or nullptr when there is none.
const char* ParseHost(const char* p, char* host, size_t capacity);
// A port 1 to 65535 in decimal digits; the text behind it, or nullptr.
const char* ParsePort(const char* p, char (&port)[kMaxPort]);

// A map file larger than this is refused rather than read.
inline constexpr size_t kMaxMapFileSize = 1024 * 1024;

// Looks the station up in map text fed in pieces of any size: the lines
// as they come, then the verdict.
class MapScan {
 public:
  MapScan(uint16_t card, const uint8_t* mac);
  void Feed(const char* text, size_t length);
  // 0 and the target, or kStatusNoMapping, or kStatusBadMapLine when no
  // line matched and some line could not be read.
  uint16_t Finish(StationTarget* out);

 private:
  void EndLine();

  uint16_t card_;
  uint8_t mac_[6];
  // Longer than any map line can be at 511 characters.
  char line_[512] = {};
  size_t length_ = 0;
  bool overlong_ = false;
  bool nul_ = false;
  bool found_ = false;
  bool haveWildcard_ = false;
  bool unreadable_ = false;
  StationTarget exact_;
  StationTarget wildcard_;
};

// Looks the station up in the map file at `path`: as MapScan, or
// kStatusNoConfig (no such file), or kStatusMapUnreadable (a file that
// cannot be opened, e.g. for want of permission, with the reason in the
// log; a directory, FIFO or device rather than a regular
// file, larger than kMaxMapFileSize, a read error, or not read by
// `deadlineMs`).
uint16_t LookupStationIn(const char* path, uint16_t card, const uint8_t* mac, uint64_t deadlineMs,
                         StationTarget* out);

// The same in the map the library uses: the file named by H1TCP_CONFIG,
// else H1TCP.CFG in the current directory.
uint16_t LookupStation(uint16_t card, const uint8_t* mac, uint64_t deadlineMs, StationTarget* out);

}  // namespace h1tcp
