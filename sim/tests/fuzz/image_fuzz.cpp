// A fuzzed file opened as the simulator's memory image: it is refused with
// a message or mapped and served from, never read or written outside the
// mapping. Byte 0 of the input picks the configured layout; the rest is the
// file.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "controller.h"
#include "image.h"

namespace {

std::string g_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char path[] = "/tmp/s5sim_image_fuzz_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) std::abort();
  close(fd);
  g_path = path;
  std::atexit([] { unlink(g_path.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace s5sim;
  if (size == 0) return 0;
  ControllerConfig config;
  config.dbWords.fill(0);
  config.dbWords[1] = 8;
  if (data[0] & 1) config.dbWords[2] = 3;
  const int fd = open(g_path.c_str(), O_WRONLY | O_TRUNC);
  if (fd < 0) std::abort();
  if (size > 1 && write(fd, data + 1, size - 1) != static_cast<ssize_t>(size - 1)) std::abort();
  close(fd);

  MemoryImage image;
  std::string error;
  if (!image.Open(g_path, config, &error, (data[0] & 2) ? MemoryImage::kExclusive : MemoryImage::kShared)) {
    if (error.empty()) std::abort();
    return 0;
  }
  // Served from: every area read whole and written back.
  Controller controller(config, image.memory());
  const uint8_t requests[][16] = {
      {'S', '5', 16, 1, 3, 5, 3, 8, 1, 1, 0, 0, 0, 8, 0xFF, 2},
      {'S', '5', 16, 1, 3, 5, 3, 8, 1, 2, 0, 0, 0, 3, 0xFF, 2},
      {'S', '5', 16, 1, 3, 5, 3, 8, 2, 0, 0, 0, 1, 0, 0xFF, 2},
      {'S', '5', 16, 1, 3, 5, 3, 8, 4, 0, 0, 0, 0, 128, 0xFF, 2},
  };
  for (const auto& r : requests) {
    std::vector<uint8_t> answer = controller.Handle(r, sizeof r);
    if (answer.size() < 16) std::abort();
  }
  for (uint16_t w = 0; w < 8; ++w) controller.SetDataWord(1, w, controller.DataWord(1, w) ^ 0xFFFF);
  return 0;
}
