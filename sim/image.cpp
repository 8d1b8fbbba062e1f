#include "image.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kesta/bytes.h"

namespace s5sim {

namespace {

// First page: magic, then the 256 data block lengths (16-bit, little-endian);
// the memory follows from the second page on.
constexpr char kMagic[8] = {'S', '5', 'S', 'I', 'M', 'I', 'M', '1'};
constexpr size_t kHeaderPage = 4096;
constexpr size_t kLengthsOffset = sizeof kMagic;
static_assert(kLengthsOffset + 2 * kDataBlocks <= kHeaderPage);

// The mapping the SIGBUS handler guards and the line it writes; set once
// before the handler is installed.
const uint8_t* g_guardedBase = nullptr;
size_t g_guardedSize = 0;
char g_truncatedLine[512];
size_t g_truncatedLength = 0;

void OnBusError(int signal, siginfo_t* info, void*) {
  const uint8_t* at = static_cast<const uint8_t*>(info->si_addr);
  if (g_guardedBase != nullptr && at >= g_guardedBase && at < g_guardedBase + g_guardedSize) {
    ssize_t ignored = write(STDERR_FILENO, g_truncatedLine, g_truncatedLength);
    (void)ignored;
    _exit(1);
  }
  // Some other fault: die of it as before.
  ::signal(signal, SIG_DFL);
  raise(signal);
}

bool HeaderUnwritten(const uint8_t* header) {
  for (size_t i = 0; i < kHeaderPage; ++i) {
    if (header[i] != 0) return false;
  }
  return true;
}

}  // namespace

MemoryImage::~MemoryImage() {
  if (base_ != nullptr) munmap(base_, mapped_);
  if (fd_ >= 0) close(fd_);
}

namespace {

// A regular file that is empty (`*fresh`: sized here) or holds an image of
// `size` bytes. The error's words, or empty.
std::string CheckImageFile(int fd, const std::string& path, size_t size, bool* fresh) {
  struct stat st;
  if (fstat(fd, &st) != 0) return "cannot read image " + path + ": " + std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "image " + path + " is not a regular file";
  *fresh = st.st_size == 0;
  if (*fresh) {
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
      return "cannot size image " + path + ": " + std::strerror(errno);
    }
    return {};
  }
  // The magic first: a file that is no image at all is named as such,
  // whatever its size.
  uint8_t magic[sizeof kMagic] = {};
  const ssize_t got = pread(fd, magic, sizeof magic, 0);
  const bool zero = got == static_cast<ssize_t>(sizeof magic) &&
                    std::memcmp(magic, "\0\0\0\0\0\0\0\0", sizeof magic) == 0;
  if (got != static_cast<ssize_t>(sizeof magic) ||
      (!zero && std::memcmp(magic, kMagic, sizeof kMagic) != 0)) {
    return "image " + path + " is not an s5sim memory image (its magic is wrong)";
  }
  if (static_cast<size_t>(st.st_size) != size) {
    return "image " + path + " does not fit the configured data block lengths";
  }
  return {};
}

// Writes the header of a fresh image, or checks that of an old one
// against the configuration. The error's words, or empty.
std::string TakeHeader(uint8_t* header, bool fresh, const ControllerConfig& config, const std::string& path) {
  // A simulator killed between sizing a new image and writing its header
  // leaves the header page zero; nothing was served from it yet, so it is
  // still a fresh image.
  if (fresh || HeaderUnwritten(header)) {
    std::memcpy(header, kMagic, sizeof kMagic);
    for (size_t db = 0; db < kDataBlocks; ++db) {
      kesta::PutLe16(header + kLengthsOffset + 2 * db, config.dbWords[db]);
    }
    return {};
  }
  if (std::memcmp(header, kMagic, sizeof kMagic) != 0) {
    return "image " + path + " is not an s5sim memory image (its magic is wrong)";
  }
  for (size_t db = 0; db < kDataBlocks; ++db) {
    if (kesta::GetLe16(header + kLengthsOffset + 2 * db) != config.dbWords[db]) {
      return "image " + path + " was made with other data block lengths";
    }
  }
  return {};
}

}  // namespace

bool MemoryImage::Open(const std::string& path, const ControllerConfig& config, std::string* error,
                       Access access) {
  const size_t size = kHeaderPage + MemorySize(config);
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = "cannot open image " + path + ": " + std::strerror(errno);
    return false;
  }
  auto fail = [&](const std::string& message) {
    *error = message;
    close(fd);
    return false;
  };
  // Taken before the file is looked at, so two simulators starting at once
  // cannot both initialise a new image.
  if (access == kExclusive && flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return fail("image " + path + " is in use by another simulator");
    return fail("cannot lock image " + path + ": " + std::strerror(errno));
  }
  bool fresh = false;
  if (std::string why = CheckImageFile(fd, path, size, &fresh); !why.empty()) return fail(why);
  void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) return fail("cannot map image " + path + ": " + std::strerror(errno));
  uint8_t* header = static_cast<uint8_t*>(base);
  if (std::string why = TakeHeader(header, fresh, config, path); !why.empty()) {
    munmap(base, size);
    return fail(why);
  }
  if (access == kExclusive) {
    fd_ = fd;  // the lock lasts as long as the descriptor
  } else {
    close(fd);
  }
  base_ = base;
  mapped_ = size;
  memory_ = header + kHeaderPage;
  path_ = path;
  return true;
}

void MemoryImage::StopWhenTruncated() const {
  if (base_ == nullptr) return;
  const int n = std::snprintf(g_truncatedLine, sizeof g_truncatedLine,
                              "s5sim: image %s was truncated while in use: stopping\n", path_.c_str());
  g_truncatedLength = n < 0 ? 0 : static_cast<size_t>(n) < sizeof g_truncatedLine ? static_cast<size_t>(n)
                                                                                   : sizeof g_truncatedLine - 1;
  g_guardedBase = static_cast<const uint8_t*>(base_);
  g_guardedSize = mapped_;
  struct sigaction action {};
  action.sa_sigaction = OnBusError;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, nullptr);
}

}  // namespace s5sim
