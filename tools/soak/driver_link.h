// The driver as a host loads it: the library by file name, VpiMain, one
// work area, the driver's log lines through the logging library's sink, and
// each request parsed and then read or written as a host does it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kesta/host_abi/records.h"

namespace soak {

class DriverLink {
 public:
  DriverLink() = default;
  DriverLink(const DriverLink&) = delete;
  DriverLink& operator=(const DriverLink&) = delete;

  bool Load(const std::string& path, std::string* error);
  int32_t ColdStart(int32_t timeout10ms);
  int32_t WarmStart(int32_t station);
  int32_t EndVpi();

  // Parse (function 3, or 4 for a block) and then the read or write; a
  // refused parse gives 100 + its result.
  int32_t Read(const std::string& address, int32_t gateType, int32_t count, bool block, uint8_t* data);
  int32_t Write(const std::string& address, int32_t gateType, int32_t count, bool block, uint8_t* data);

  // Lines logged at level 8 (errors) so far, and the latest of them.
  uint64_t errorLines() const { return errorLines_; }
  const std::vector<std::string>& recentErrors() const { return recent_; }

 private:
  using VpiMainFn = kesta::VpiMainFunction;
  int32_t Call(uint32_t function, void* params);
  int32_t Io(uint32_t parseFunction, uint32_t function, const std::string& address, int32_t gateType,
             int32_t count, uint8_t* data);
  static void Sink(void* context, int level, const char* line);

  VpiMainFn vpiMain_ = nullptr;
  std::vector<uint8_t> work_;
  uint64_t errorLines_ = 0;
  std::vector<std::string> recent_;
};

}  // namespace soak
