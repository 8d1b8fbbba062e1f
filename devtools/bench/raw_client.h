// The baseline: a minimal ISO-on-TCP client with blocking sockets that
// opens its connections with the driver's own connection requests and
// sends the driver's own request frames, each answer read whole.
#pragma once

#include <cstdint>
#include <vector>

#include "capture_proxy.h"

namespace bench {

class RawClient {
 public:
  ~RawClient();
  // One connection per connection request, to 127.0.0.1:`port`.
  bool Open(uint16_t port, const std::vector<std::vector<uint8_t>>& requests);
  // Sends each exchange's frames and reads its answer; false on any failure.
  bool Run(const std::vector<Exchange>& exchanges);

 private:
  bool ReadMessage(int fd);
  std::vector<int> fds_;
  uint8_t buffer_[16384];
};

// The same on plain TCP: the request bytes of each exchange (its TPKT and
// DT headers taken off) straight on the stream, and each answer read whole:
// its 16-byte header, then the data a successful fetch asked for.
class RawPlainClient {
 public:
  ~RawPlainClient();
  bool Open(uint16_t port, size_t connections);
  bool Run(const std::vector<Exchange>& exchanges);

 private:
  std::vector<int> fds_;
  uint8_t buffer_[16384];
};

// An exchange's request as plain TCP carries it: the data of its DTs.
Exchange WithoutTpkt(const Exchange& e);

}  // namespace bench
