// POSIX implementation. The version query answers the NT family, so the
// driver asks for "H1DLLNT.DLL"; dlopen takes that file name unchanged and
// the ordinary search (LD_LIBRARY_PATH first) finds an ELF object of that name.
#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <sys/stat.h>
#include <time.h>

#include <cstring>

#include "platform/platform.h"

namespace kesta {
namespace {

uint64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

const uint64_t g_loadedAtMs = MonotonicMs();

bool QueryVersion(PlatformVersion* out) {
  out->major = 0;
  out->minor = 0;
  out->build = 0;
  out->platformId = kPlatformWindowsNt;
  return true;
}

void* LoadLibraryByName(const char* fileName) { return dlopen(fileName, RTLD_NOW | RTLD_LOCAL); }

GenericProc FindEntry(void* library, const char* name) {
  return reinterpret_cast<GenericProc>(dlsym(library, name));
}

void SleepMs(uint32_t ms) {
  timespec ts{static_cast<time_t>(ms / 1000u), static_cast<long>(ms % 1000u) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

uint32_t ClockMs() { return static_cast<uint32_t>(MonotonicMs() - g_loadedAtMs); }

const Platform kPosixPlatform = {&QueryVersion, &LoadLibraryByName, &FindEntry, &SleepMs, &ClockMs};

}  // namespace

const Platform& SystemPlatform() { return kPosixPlatform; }

bool IsRegularFileOfAtMost(const char* path, uint64_t maxBytes) {
  struct stat st {};
  return stat(path, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= maxBytes;
}

// The C library has an err(3) that prints and ends the process. A plain
// reference could bind to it, so the driver asks the logging library itself,
// which the dynamic linker has loaded as a dependency of the driver, and
// accepts the symbol only if it is defined in that library.
HostErrFunction FindHostErr() {
  void* lib = dlopen("libtamsys.so", RTLD_LAZY | RTLD_NOLOAD);
  if (lib == nullptr) lib = dlopen("libtamsys.so", RTLD_LAZY);
  if (lib == nullptr) return nullptr;
  void* sym = dlsym(lib, "err");
  if (sym == nullptr) return nullptr;
  Dl_info where{};
  struct link_map* map = nullptr;
  if (dladdr(sym, &where) == 0 || dlinfo(lib, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr ||
      where.dli_fname == nullptr || map->l_name == nullptr ||
      std::strcmp(where.dli_fname, map->l_name) != 0) {
    return nullptr;
  }
  return reinterpret_cast<HostErrFunction>(sym);
}

}  // namespace kesta
