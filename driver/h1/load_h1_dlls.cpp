#include "h1/load_h1_dlls.h"

#include "core/log.h"
#include "h1/card_library.h"
#include "platform/platform.h"

namespace kesta {
namespace {

// Log texts: byte-exact on purpose, old spellings included (see core/log.h).
constexpr char kMsgNoVersion[] = "KESTA> LoadH1DLLs() Error getting Win version number";
constexpr char kMsgLoaded[] = "KESTA> LoadH1DLLs() '%s' loaded";
constexpr char kMsgLoadError[] = "KESTA> LoadH1DLLs() error loading '%s'";
constexpr char kMsgIllegalOs[] =
    "KESTA> LoadH1DLLs() Illegal WIN32 OS: %u.%u, build %08x, platform %u";
constexpr char kMsgNoEntry[] = "KESTA> LoadH1DLLs() error getting proc. addr '%s' from '%s'";

constexpr char kLibrary95[] = "H1DLL95.DLL";
constexpr char kLibraryW95[] = "H1DLLW95.DLL";
constexpr char kLibraryNt[] = "H1DLLNT.DLL";

// Where each entry of kH1EntryNames is kept, in the same order.
using StoreEntry = void (*)(GenericProc proc);
template <typename Fn>
void StoreAs(std::atomic<Fn>& slot, GenericProc proc) {
  slot.store(reinterpret_cast<Fn>(proc));
}
constexpr StoreEntry kStoreEntry[kH1EntryCount] = {
    [](GenericProc p) { StoreAs(g_h1.H1DriverOpen, p); },
    [](GenericProc p) { StoreAs(g_h1.H1DriverClose, p); },
    [](GenericProc p) { StoreAs(g_h1.H1StarteVerbindungKarte, p); },
    [](GenericProc p) { StoreAs(g_h1.H1StoppeVerbindung, p); },
    [](GenericProc p) { StoreAs(g_h1.H1SendeDaten, p); },
    [](GenericProc p) { StoreAs(g_h1.H1LeseDaten, p); },
    [](GenericProc p) { StoreAs(g_h1.H1HoleStandardwerte, p); },
    [](GenericProc p) { StoreAs(g_h1.H1SetzeStandardwerte, p); },
};

// Looks the entries up in the order of kH1EntryNames and stores each at once,
// found or not (a missing entry leaves a null pointer behind); the first
// missing one ends the binding with its message, and the entries after it
// keep what they held. The library stays loaded either way.
bool BindEntries(void* library, const char* fileName) {
  const Platform& platform = CurrentPlatform();
  for (size_t i = 0; i < kH1EntryCount; ++i) {
    const GenericProc proc = platform.findEntry(library, kH1EntryNames[i]);
    kStoreEntry[i](proc);
    if (proc == nullptr) {
      Log(kLevelError, kMsgNoEntry, kH1EntryNames[i], fileName);
      return false;
    }
  }
  return true;
}

}  // namespace

Result LoadH1DLLs() {
  const Platform& platform = CurrentPlatform();
  PlatformVersion version{};
  if (!platform.queryVersion(&version)) {
    Log(kLevelError, kMsgNoVersion);
    return kResultRefused;
  }

  const char* fileName = nullptr;
  void* library = nullptr;
  if (version.platformId == kPlatformWindows95) {
    fileName = kLibrary95;
    library = platform.loadLibrary(fileName);
    if (library != nullptr) {
      Log(kLevelInfo, kMsgLoaded, fileName);
    } else {
      // The second name of the 95 family is used without a "loaded" line.
      fileName = kLibraryW95;
      library = platform.loadLibrary(fileName);
      if (library == nullptr) {
        Log(kLevelError, kMsgLoadError, fileName);
        return kResultRefused;
      }
    }
  } else if (version.platformId == kPlatformWindowsNt) {
    fileName = kLibraryNt;
    library = platform.loadLibrary(fileName);
    if (library == nullptr) {
      Log(kLevelError, kMsgLoadError, fileName);
      return kResultRefused;
    }
    Log(kLevelInfo, kMsgLoaded, fileName);
  } else {
    Log(kLevelError, kMsgIllegalOs, static_cast<unsigned>(version.major),
        static_cast<unsigned>(version.minor), static_cast<unsigned>(version.build),
        static_cast<unsigned>(version.platformId));
    return kResultRefused;
  }

  const bool bound = BindEntries(library, fileName);
  return bound ? kResultOk : kResultRefused;
}

}  // namespace kesta
