// The memory image on Windows: not kept. Its promises (a lock that refuses
// a second simulator on the same file, writes that survive the simulator
// being killed, a clean stop when someone else cuts the file short) rest on
// POSIX file mapping, locking and SIGBUS; the Windows build keeps the
// memory in the process instead, zeroed at every start, and says so when
// --image is given.
#include "image.h"

namespace s5sim {

MemoryImage::~MemoryImage() = default;

bool MemoryImage::Open(const std::string& path, const ControllerConfig&, std::string* error, Access) {
  *error = "--image " + path +
           ": memory images are kept by the Linux build only; on Windows the memory lives in the "
           "program and starts zeroed (leave out --image)";
  return false;
}

void MemoryImage::StopWhenTruncated() const {}

}  // namespace s5sim
