// kesta as the host: loads the driver library by file name, takes its log
// lines from the logging library, owns the VPI's work area, cold-starts the
// VPI and ends it again (also after Ctrl-C).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver_log.h"
#include "interrupt.h"
#include "kesta/host_abi/records.h"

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
};

// libkesta.so in ../lib beside the running program (KESTA.DLL on Windows).
std::string DefaultDriverPath(const char* argv0);

class DriverSession {
 public:
  explicit DriverSession(DriverLog* log) : log_(log) {}
  ~DriverSession();
  DriverSession(const DriverSession&) = delete;
  DriverSession& operator=(const DriverSession&) = delete;

  // Loads the library and sizes the work area with GetVpiInfo; false with a
  // reason when the library or its VpiMain cannot be found.
  bool Load(const SessionOptions& options, std::string* error);

  // Cold start with the options given to Load; the driver's result.
  int32_t Start();
  // EndVpi once, if the VPI was started; the driver's result (0 otherwise).
  int32_t End();

  int32_t Call(uint32_t function, void* params);

  uint8_t* work() { return work_.data(); }
  size_t workSize() const { return work_.size(); }
  uint32_t vpi() const { return options_.vpi; }
  const kesta::VpiInfo& info() const { return info_; }
  DriverLog& log() { return *log_; }
  // The file the card library reads its station map from, as an absolute
  // path: the one H1TCP_CONFIG names, else H1TCP.CFG in the VPI's directory.
  const std::string& stationMap() const { return stationMap_; }
  // False when the logging library offers no sink: the driver's lines then
  // go to stderr directly and kesta cannot quote them.
  bool capturesLog() const { return captures_; }

 private:
  using VpiMainFn = kesta::VpiMainFunction;

  DriverLog* log_;
  SessionOptions options_;
  void* library_ = nullptr;
  VpiMainFn vpiMain_ = nullptr;
  void* setSink_ = nullptr;
  bool captures_ = false;
  bool started_ = false;
  std::string stationMap_;
  kesta::VpiInfo info_{};
  std::vector<uint8_t> work_;
};

}  // namespace kestatool
