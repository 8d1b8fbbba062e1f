// A host's hold on the driver: loads the driver library by file name, finds
// VpiMain, takes the driver's log lines from the logging library, owns the
// VPI's work area, cold-starts the VPI and ends it again. The one place
// outside the driver that loads it; every host of this tree goes through it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "driver_log.h"
#include "kesta/host_abi/records.h"
#include "tamsys.h"

namespace kestatool {

// The driver's function codes.
inline constexpr uint32_t kColdStart = kesta::kFnColdStart;
inline constexpr uint32_t kWarmStart = kesta::kFnWarmStart;
inline constexpr uint32_t kSingleAddressParser = kesta::kFnSingleAddressParser;
inline constexpr uint32_t kBlockAddressParser = kesta::kFnBlockAddressParser;
inline constexpr uint32_t kSingleRead = kesta::kFnSingleRead;
inline constexpr uint32_t kBlockRead = kesta::kFnBlockRead;
inline constexpr uint32_t kSingleWrite = kesta::kFnSingleWrite;
inline constexpr uint32_t kBlockWrite = kesta::kFnBlockWrite;
inline constexpr uint32_t kEndVpi = kesta::kFnEndVpi;
inline constexpr uint32_t kGetVpiInfo = kesta::kFnGetVpiInfo;

struct SessionOptions {
  std::string driverPath;  // empty: the default beside the program
  std::string directory;   // empty: the current directory holds the init file
  uint32_t vpi = 1;
  int32_t timeoutMs = 0;  // 0: the driver's default
  bool openDriver = true;
  // True when the host wants its requests to end (Ctrl-C, a stop): asked
  // after a failed request, so the failure is not taken for the
  // controller's, and before each request of a read plan. Empty: never.
  std::function<bool()> interrupted;
};

// Where the driver's lines go when no DriverLog takes them: called by the
// logging library on the thread that called the driver.
struct LineSink {
  TamsysSink receive = nullptr;
  void* context = nullptr;
};

// libkesta.so in ../lib beside the running program (the build tree), else
// where the package puts it relative to the program (../lib/<multiarch>/kesta),
// else the first; KESTA.DLL on Windows.
std::string DefaultDriverPath(const char* argv0);

class DriverSession {
 public:
  // The driver's lines go to `log`.
  explicit DriverSession(DriverLog* log) : log_(log) {}
  // The driver's lines go to `sink`; a sink without a function leaves them
  // where the logging library puts them by itself (stderr).
  explicit DriverSession(LineSink sink) : sink_(sink) {}
  ~DriverSession();
  DriverSession(const DriverSession&) = delete;
  DriverSession& operator=(const DriverSession&) = delete;

  // Loads the library and finds VpiMain; false with a reason when the
  // library or its VpiMain cannot be found.
  bool Open(const std::string& driverPath, std::string* error);
  // GetVpiInfo into info(); the driver's result.
  int32_t QueryInfo();

  // Open, then sizes the work area with GetVpiInfo and enters the VPI's
  // directory; false with a reason.
  bool Load(const SessionOptions& options, std::string* error);

  // Cold start with the options given to Load; the driver's result.
  int32_t Start();
  // Cold start with a timeout in the driver's units of 10 ms.
  int32_t ColdStart(int32_t timeout10ms, bool openDriver);
  int32_t WarmStart(int32_t station);
  // EndVpi once, if the VPI was started; the driver's result (0 otherwise).
  int32_t End();
  // EndVpi whether or not this session started the VPI.
  int32_t EndVpi();

  int32_t Call(uint32_t function, void* params);

  // From now on every line the driver logs goes to the log the calling
  // thread named with SetThreadLog (stderr on a thread that named none):
  // for a host that calls several VPIs from threads of their own.
  void RouteLinesByThread();

  uint8_t* work() { return work_.data(); }
  size_t workSize() const { return work_.size(); }
  uint32_t vpi() const { return options_.vpi; }
  const kesta::VpiInfo& info() const { return info_; }
  DriverLog& log() { return *log_; }
  bool interrupted() const { return options_.interrupted && options_.interrupted(); }
  // The file the card library reads its station map from, as an absolute
  // path: the one H1TCP_CONFIG names, else H1TCP.CFG in the VPI's directory.
  const std::string& stationMap() const { return stationMap_; }
  // The driver says only "no initfile found", also when the file is there
  // but cannot be opened. Given a cold start's lines that say so: the first
  // of the names the driver tries that is a file it cannot read, as
  // "KESTA01.INT in DIR cannot be read: REASON". Empty otherwise.
  std::string UnreadableInitFile(const std::vector<LogLine>& coldStartLines) const;
  // False when the logging library offers no sink: the driver's lines then
  // go to stderr directly and the host cannot quote them.
  bool capturesLog() const { return captures_; }

 private:
  void SetSink(TamsysSink receive, void* context);

  DriverLog* log_ = nullptr;
  LineSink sink_;
  SessionOptions options_;
  void* library_ = nullptr;
  kesta::VpiMainFunction vpiMain_ = nullptr;
  void* setSink_ = nullptr;
  bool captures_ = false;
  bool started_ = false;
  std::string stationMap_;
  kesta::VpiInfo info_{};
  std::vector<uint8_t> work_;
};

// The log that the driver's lines of the calling thread go to once a session
// routes them by thread (null: stderr).
void SetThreadLog(DriverLog* log);

}  // namespace kestatool
