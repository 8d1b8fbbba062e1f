// Station map text as the reader sees it from a file, split into two reads
// where the first byte says; the next seven bytes are the card and station
// looked up. Whatever the text, the scan ends with one of its statuses and
// a found target is a host and port, or an H1 interface, each terminated.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "h1tcp.h"
#include "station_map.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace h1tcp;
  if (size < 8) return 0;
  const uint16_t card = data[1] % 4;
  const uint8_t* mac = data + 2;
  const char* text = reinterpret_cast<const char*>(data + 8);
  const size_t length = size - 8;
  const size_t split = length == 0 ? 0 : data[0] % (length + 1);
  MapScan scan(card, mac);
  scan.Feed(text, split);
  scan.Feed(text + split, length - split);
  StationTarget target;
  std::memset(static_cast<void*>(&target), 0x7F, sizeof target);
  const uint16_t status = scan.Finish(&target);
  if (status == 0) {
    // Every field terminated, and exactly one target: a host, or an
    // interface for H1 frames ("h1:IFACE").
    if (std::memchr(target.host, '\0', sizeof target.host) == nullptr ||
        std::memchr(target.port, '\0', sizeof target.port) == nullptr ||
        std::memchr(target.h1Interface, '\0', sizeof target.h1Interface) == nullptr ||
        (target.host[0] == '\0') == (target.h1Interface[0] == '\0')) {
      std::abort();
    }
  } else if (status != kStatusNoMapping && status != kStatusBadMapLine) {
    std::abort();
  }
  return 0;
}
