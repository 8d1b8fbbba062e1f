#include "driver_session.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "status_words.h"

#if defined(_WIN32)
#include <direct.h>
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace kestatool {
namespace {

void TAMSYS_CALL ReceiveLine(void* context, int level, const char* line) {
  static_cast<DriverLog*>(context)->Add(level, line);
}

// The driver logs on the thread that called it; a host with a thread per
// VPI names each thread's log.
thread_local DriverLog* t_log = nullptr;

void TAMSYS_CALL RouteLine(void*, int level, const char* line) {
  if (t_log != nullptr) {
    t_log->Add(level, line);
  } else {
    std::fprintf(stderr, "[%d] %s\n", level, line);
  }
}

#if defined(_WIN32)
void* OpenLibrary(const std::string& path, std::string* error) {
  HMODULE lib = LoadLibraryA(path.c_str());
  if (lib == nullptr) *error = "cannot load " + path;
  return lib;
}
void* FindEntry(void* lib, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(lib), name));
}
void* FindLoggingEntry(void*) {
  HMODULE tamsys = GetModuleHandleA("TAMSYS.DLL");
  return tamsys == nullptr ? nullptr : reinterpret_cast<void*>(GetProcAddress(tamsys, "TamsysSetSink"));
}
void CloseLibrary(void* lib) { FreeLibrary(static_cast<HMODULE>(lib)); }
bool ChangeDirectory(const std::string& dir) { return _chdir(dir.c_str()) == 0; }
void SetEnvironment(const char* name, const std::string& value) { _putenv_s(name, value.c_str()); }

#else
void* OpenLibrary(const std::string& path, std::string* error) {
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) *error = "cannot load " + path + ": " + dlerror();
  return lib;
}
void* FindEntry(void* lib, const char* name) { return dlsym(lib, name); }
// The driver's logging library is a dependency of the driver, so a lookup
// through the driver's handle finds the very instance the driver logs to.
void* FindLoggingEntry(void* lib) { return dlsym(lib, "TamsysSetSink"); }
void CloseLibrary(void* lib) { dlclose(lib); }
bool ChangeDirectory(const std::string& dir) { return chdir(dir.c_str()) == 0; }
void SetEnvironment(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

#endif

// The card library reads its station map at every connect, by the name in
// H1TCP_CONFIG or as H1TCP.CFG in the current directory. The session changes
// into the VPI's directory, so a relative name would be looked up there;
// like kesta's --gates it means the directory the host was started in, and
// is made absolute while that is still the current one. Returns the path the
// library reads.
std::string ResolveStationMap(const std::string& vpiDirectory) {
  namespace fs = std::filesystem;
  std::error_code ignored;
  const char* named = std::getenv(kStationMapVariable);
  if (named != nullptr && *named != '\0') {
    const fs::path path(named);
    if (path.is_absolute()) return path.string();
    const fs::path absolute = fs::absolute(path, ignored);
    if (absolute.empty()) return path.string();
    SetEnvironment(kStationMapVariable, absolute.string());
    return absolute.string();
  }
  const fs::path dir = fs::absolute(vpiDirectory.empty() ? fs::path(".") : fs::path(vpiDirectory), ignored);
  return (dir.lexically_normal() / kStationMapFile).string();
}

}  // namespace

std::string DefaultDriverPath(const char* argv0) {
#if defined(_WIN32)
  (void)argv0;
  return "KESTA.DLL";
#else
  std::string self;
  char buffer[4096];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n > 0) {
    self.assign(buffer, static_cast<size_t>(n));
  } else if (argv0 != nullptr) {
    self = argv0;
  }
  const size_t slash = self.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string(".") : self.substr(0, slash);
  const std::string besideBuild = dir + "/../lib/libkesta.so";
  const std::string installed = dir + "/" KESTA_INSTALLED_DRIVER;
  std::error_code ignored;
  if (!std::filesystem::exists(besideBuild, ignored) && std::filesystem::exists(installed, ignored)) {
    return installed;
  }
  return besideBuild;
#endif
}

void SetThreadLog(DriverLog* log) { t_log = log; }

DriverSession::~DriverSession() {
  End();
  if (setSink_ != nullptr) reinterpret_cast<TamsysSetSinkFn>(setSink_)(nullptr, nullptr);
  // The driver stays loaded: the card library it loaded is never unloaded
  // either, and unloading under it would gain nothing at exit.
}

void DriverSession::SetSink(TamsysSink receive, void* context) {
  reinterpret_cast<TamsysSetSinkFn>(setSink_)(receive, context);
  captures_ = true;
}

bool DriverSession::Open(const std::string& driverPath, std::string* error) {
  options_.driverPath = driverPath;
  library_ = OpenLibrary(driverPath, error);
  if (library_ == nullptr) return false;
  vpiMain_ = reinterpret_cast<kesta::VpiMainFunction>(FindEntry(library_, "VpiMain"));
  if (vpiMain_ == nullptr) {
    *error = driverPath + " has no VpiMain";
    CloseLibrary(library_);
    library_ = nullptr;
    return false;
  }
  setSink_ = FindLoggingEntry(library_);
  if (setSink_ == nullptr) return true;
  if (log_ != nullptr) {
    SetSink(&ReceiveLine, log_);
  } else if (sink_.receive != nullptr) {
    SetSink(sink_.receive, sink_.context);
  } else {
    setSink_ = nullptr;  // the lines stay where the logging library puts them
  }
  return true;
}

int32_t DriverSession::QueryInfo() {
  kesta::VpiCallBlock call{};
  call.function = kGetVpiInfo;
  call.vpi = options_.vpi;
  call.params = &info_;
  return vpiMain_(&call);
}

bool DriverSession::Load(const SessionOptions& options, std::string* error) {
  options_ = options;
  if (!Open(options.driverPath, error)) return false;
  if (log_ != nullptr) log_->Mark();
  const int32_t rc = QueryInfo();
  if (rc != 0 || info_.workAreaSize <= 0) {
    *error = "GetVpiInfo answered " + std::to_string(rc) + " with a work area of " +
             std::to_string(info_.workAreaSize) + " bytes";
    return false;
  }
  work_.assign(static_cast<size_t>(info_.workAreaSize), 0);
  stationMap_ = ResolveStationMap(options_.directory);
  // The driver opens the init file by its bare name, so the VPI's directory
  // must be the current one from here on.
  if (!options_.directory.empty() && !ChangeDirectory(options_.directory)) {
    *error = "cannot enter the directory " + options_.directory;
    return false;
  }
  return true;
}

void DriverSession::RouteLinesByThread() {
  if (setSink_ != nullptr) SetSink(&RouteLine, nullptr);
}

int32_t DriverSession::Call(uint32_t function, void* params) {
  kesta::VpiCallBlock call{};
  call.work = work_.data();
  call.function = function;
  call.vpi = options_.vpi;
  call.params = params;
  return vpiMain_(&call);
}

int32_t DriverSession::Start() {
  // The driver counts in units of 10 ms; round up so a short timeout is not 0.
  return ColdStart(options_.timeoutMs <= 0 ? 0 : (options_.timeoutMs + 9) / 10, options_.openDriver);
}

int32_t DriverSession::ColdStart(int32_t timeout10ms, bool openDriver) {
  kesta::ColdStartParams params{};
  params.openDriver = openDriver ? 1 : 0;
  params.timeout = timeout10ms;
  started_ = true;
  return Call(kColdStart, &params);
}

std::string DriverSession::UnreadableInitFile(const std::vector<LogLine>& coldStartLines) const {
  const bool noInitFile = std::any_of(coldStartLines.begin(), coldStartLines.end(), [](const LogLine& line) {
    return line.text.find("no initfile found") != std::string::npos;
  });
  if (!noInitFile) return "";
  // The driver's names in its order, opened in the current directory, which
  // is the VPI's since Load.
  const std::string number = std::to_string(options_.vpi);
  const std::string names[] = {"KESTA" + std::string(number.size() < 2 ? "0" : "") + number + ".INT",
                               "KESTA" + number + ".INT", "KESTA.INT"};
  for (const std::string& name : names) {
    std::error_code ignored;
    if (!std::filesystem::is_regular_file(name, ignored)) continue;
    errno = 0;
    std::FILE* file = std::fopen(name.c_str(), "rb");
    const int why = errno;
    if (file != nullptr) {
      std::fclose(file);
      continue;
    }
    const std::string dir =
        options_.directory.empty() ? std::filesystem::current_path(ignored).string() : options_.directory;
    return name + " in " + dir + " cannot be read: " + std::strerror(why);
  }
  return "";
}

int32_t DriverSession::WarmStart(int32_t station) { return Call(kWarmStart, &station); }

int32_t DriverSession::End() {
  if (!started_) return 0;
  return EndVpi();
}

int32_t DriverSession::EndVpi() {
  started_ = false;
  return Call(kEndVpi, nullptr);
}

}  // namespace kestatool
