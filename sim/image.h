// The controller's memory kept in a file mapped into the simulator: every
// acknowledged write is in the file's pages, so it survives the simulator
// being killed and started again with the same file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "controller.h"

namespace s5sim {

class MemoryImage {
 public:
  MemoryImage() = default;
  ~MemoryImage();
  MemoryImage(const MemoryImage&) = delete;
  MemoryImage& operator=(const MemoryImage&) = delete;

  // kExclusive: the simulator's own open, holding a lock on the file for
  // as long as the image is open, so a second simulator is refused.
  // kShared: a look into an image that a running simulator holds.
  enum Access { kShared, kExclusive };

  // Maps `path`, creating it (zeroed) when missing. An existing image must
  // start with the image magic and have been made with the same data block
  // lengths (one whose header was never written counts as new). False with
  // a message.
  bool Open(const std::string& path, const ControllerConfig& config, std::string* error,
            Access access = kShared);
  uint8_t* memory() const { return memory_; }

  // From now on a fault on the mapping (the file cut short by someone else)
  // ends the program with a message and exit status 1 instead of SIGBUS.
  // For one image per process.
  void StopWhenTruncated() const;

 private:
  void* base_ = nullptr;
  size_t mapped_ = 0;
  uint8_t* memory_ = nullptr;
  int fd_ = -1;  // kept open while it holds the lock
  std::string path_;
};

}  // namespace s5sim
