#include "station_map.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backend.h"
#include "h1tcp.h"
#include "kesta/chars.h"
#include "socket_shim.h"

#if defined(_WIN32)
#include <sys/stat.h>
#include <sys/types.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace h1tcp {

using kesta::HexDigitValue;

const char* SkipBlanks(const char* p) {
  while (kesta::IsSpaceOrTab(*p)) ++p;
  return p;
}

bool EndOfLine(char c) { return c == '\0' || c == '\r' || c == '\n' || c == '#' || c == ';'; }

bool CopyField(const char* from, const char* to, char* field, size_t capacity) {
  const size_t n = static_cast<size_t>(to - from);
  if (n == 0 || n >= capacity) return false;
  std::memcpy(field, from, n);
  field[n] = '\0';
  return true;
}

const char* ParseHost(const char* p, char* host, size_t capacity) {
  const char* hostStart = p;
  const char* hostEnd = nullptr;
  if (*p == '[') {
    hostStart = ++p;
    while (*p != ']' && !EndOfLine(*p)) ++p;
    if (*p != ']') return nullptr;
    hostEnd = p++;
  } else {
    while (!EndOfLine(*p) && *p != ':' && *p != ' ' && *p != '\t') ++p;
    hostEnd = p;
  }
  return CopyField(hostStart, hostEnd, host, capacity) ? p : nullptr;
}

const char* ParsePort(const char* p, char (&port)[kMaxPort]) {
  const char* portStart = p;
  unsigned long value = 0;
  while (*p >= '0' && *p <= '9') {
    value = value * 10 + static_cast<unsigned long>(*p - '0');
    if (value > 65535) return nullptr;
    ++p;
  }
  if (p == portStart || value == 0) return nullptr;
  return CopyField(portStart, p, port, sizeof port) ? p : nullptr;
}

bool ParseMapLine(const char* line, MapLine* out) {
  *out = MapLine{};
  const char* p = SkipBlanks(line);
  if (EndOfLine(*p)) return false;

  // Card number, decimal.
  unsigned long card = 0;
  const char* digits = p;
  while (*p >= '0' && *p <= '9') {
    card = card * 10 + static_cast<unsigned long>(*p - '0');
    if (card > 0xFFFF) return false;
    ++p;
  }
  if (p == digits || (*p != ' ' && *p != '\t')) return false;
  out->card = static_cast<uint16_t>(card);
  p = SkipBlanks(p);

  // Station address: '*' or 12 hex digits, optionally ':' or '-' between pairs.
  if (*p == '*') {
    out->anyStation = true;
    ++p;
  } else {
    for (int i = 0; i < 6; ++i) {
      if (i > 0 && (*p == ':' || *p == '-')) ++p;
      const int hi = HexDigitValue(p[0]);
      const int lo = hi < 0 ? -1 : HexDigitValue(p[1]);
      if (lo < 0) return false;
      out->mac[i] = static_cast<uint8_t>(hi << 4 | lo);
      p += 2;
    }
  }
  p = SkipBlanks(p);
  if (*p != '=') return false;
  p = SkipBlanks(p + 1);

  for (size_t i = 0; i < kBackendCount; ++i) {
    if (kBackends[i]->ownsTarget(p)) {
      out->target.backend = static_cast<uint8_t>(i);
      return kBackends[i]->parseTarget(p, &out->target);
    }
  }
  return false;
}

MapScan::MapScan(uint16_t card, const uint8_t* mac) : card_(card) { std::memcpy(mac_, mac, 6); }

void MapScan::Feed(const char* text, size_t length) {
  for (size_t i = 0; i < length && !found_; ++i) {
    const char c = text[i];
    if (c == '\n') {
      EndLine();
    } else if (length_ + 1 < sizeof line_) {
      if (c == '\0') nul_ = true;
      line_[length_++] = c;
    } else {
      overlong_ = true;
    }
  }
}

void MapScan::EndLine() {
  line_[length_] = '\0';
  // A line that is neither blank, a comment nor a map line may be the one
  // meant for this station, mistyped; so may one cut short by a NUL or too
  // long to be a map line.
  const bool blank = EndOfLine(*SkipBlanks(line_));
  MapLine entry;
  if (overlong_ || nul_ || !ParseMapLine(line_, &entry)) {
    if (!blank) unreadable_ = true;
  } else if (entry.card == card_) {
    if (entry.anyStation) {
      if (!haveWildcard_) wildcard_ = entry.target;
      haveWildcard_ = true;
    } else if (std::memcmp(entry.mac, mac_, 6) == 0) {
      exact_ = entry.target;
      found_ = true;
    }
  }
  length_ = 0;
  overlong_ = false;
  nul_ = false;
}

uint16_t MapScan::Finish(StationTarget* out) {
  if (!found_ && (length_ != 0 || overlong_)) EndLine();  // no final line feed
  if (found_) {
    *out = exact_;
    return 0;
  }
  if (!haveWildcard_) return unreadable_ ? kStatusBadMapLine : kStatusNoMapping;
  *out = wildcard_;
  return 0;
}

namespace {

// A map file that is there but cannot be opened (no permission, most
// often) is unreadable rather than missing, and the log says why.
uint16_t OpenFailure(const char* path, int error) {
  if (error == ENOENT || error == ENOTDIR) return kStatusNoConfig;
  std::fprintf(stderr, "H1DLLNT: cannot read the station map %s: %s\n", path, std::strerror(error));
  std::fflush(stderr);
  return kStatusMapUnreadable;
}

#if defined(_WIN32)
std::FILE* OpenRegularFile(const char* path, uint16_t* status) {
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    *status = OpenFailure(path, errno);
    return nullptr;
  }
  struct _stat64 st;
  if (_fstat64(_fileno(file), &st) != 0 || (st.st_mode & _S_IFMT) != _S_IFREG ||
      static_cast<uint64_t>(st.st_size) > kMaxMapFileSize) {
    std::fclose(file);
    *status = kStatusMapUnreadable;
    return nullptr;
  }
  return file;
}
#else
// Opened without waiting (a FIFO with no writer would block the open) and
// taken only when it is a regular file of bounded size.
std::FILE* OpenRegularFile(const char* path, uint16_t* status) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *status = OpenFailure(path, errno);
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > kMaxMapFileSize) {
    close(fd);
    *status = kStatusMapUnreadable;
    return nullptr;
  }
  std::FILE* file = fdopen(fd, "rb");
  if (file == nullptr) {
    close(fd);
    *status = kStatusMapUnreadable;
  }
  return file;
}
#endif

}  // namespace

uint16_t LookupStationIn(const char* path, uint16_t card, const uint8_t* mac, uint64_t deadlineMs,
                         StationTarget* out) {
  uint16_t status = 0;
  std::FILE* file = OpenRegularFile(path, &status);
  if (file == nullptr) return status;
  MapScan scan(card, mac);
  char chunk[4096];
  size_t total = 0;
  for (;;) {
    const size_t n = std::fread(chunk, 1, sizeof chunk, file);
    total += n;
    // The file may grow while it is read.
    if (total > kMaxMapFileSize || NowMs() > deadlineMs) {
      status = kStatusMapUnreadable;
      break;
    }
    scan.Feed(chunk, n);
    if (n < sizeof chunk) {
      if (std::ferror(file)) status = kStatusMapUnreadable;
      break;
    }
  }
  std::fclose(file);
  if (status != 0) return status;
  return scan.Finish(out);
}

uint16_t LookupStation(uint16_t card, const uint8_t* mac, uint64_t deadlineMs, StationTarget* out) {
  const char* path = std::getenv(kConfigEnvVar);
  if (path == nullptr || *path == '\0') path = kConfigFileName;
  return LookupStationIn(path, card, mac, deadlineMs, out);
}

}  // namespace h1tcp
