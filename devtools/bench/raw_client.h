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

}  // namespace bench
