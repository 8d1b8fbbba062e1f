// The simulator the soak runs against: started on 127.0.0.1 with a memory
// image, killed with SIGKILL and started again on the same port and image.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace soak {

class SimControl {
 public:
  SimControl(std::string program, std::string image) : program_(std::move(program)), image_(std::move(image)) {}
  ~SimControl() { Kill(); }
  SimControl(const SimControl&) = delete;
  SimControl& operator=(const SimControl&) = delete;

  // Starts it on `port` (0: a free one) and waits up to 5 s for its ready
  // line; false with a reason.
  bool Start(uint16_t port, std::string* error);
  // SIGKILL and reaped; nothing when it is not running.
  void Kill();
  uint16_t port() const { return port_; }

 private:
  std::string program_;
  std::string image_;
  pid_t pid_ = -1;
  int output_ = -1;  // its stdout, kept open so that it never writes into a closed pipe
  uint16_t port_ = 0;
};

}  // namespace soak
