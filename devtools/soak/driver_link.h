// The driver as a host loads it, through the host kit: the library by file
// name, VpiMain, one work area, the driver's error lines kept for the
// report, and each request parsed and then read or written as a host does it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver_session.h"

namespace soak {

class DriverLink {
 public:
  DriverLink() : session_(kestatool::LineSink{&DriverLink::Sink, this}) {}
  DriverLink(const DriverLink&) = delete;
  DriverLink& operator=(const DriverLink&) = delete;

  bool Load(const std::string& path, std::string* error);
  int32_t ColdStart(int32_t timeout10ms) { return session_.ColdStart(timeout10ms, true); }
  int32_t WarmStart(int32_t station) { return session_.WarmStart(station); }
  int32_t EndVpi() { return session_.EndVpi(); }

  // Parse (function 3, or 4 for a block) and then the read or write; a
  // refused parse gives 100 + its result.
  int32_t Read(const std::string& address, int32_t gateType, int32_t count, bool block, uint8_t* data);
  int32_t Write(const std::string& address, int32_t gateType, int32_t count, bool block, uint8_t* data);

  // Lines logged at level 8 (errors) so far, and the latest of them.
  uint64_t errorLines() const { return errorLines_; }
  const std::vector<std::string>& recentErrors() const { return recent_; }

 private:
  static void Sink(void* context, int level, const char* line);

  uint64_t errorLines_ = 0;
  std::vector<std::string> recent_;
  // Last, so it ends (and stops taking lines) before the lines go.
  kestatool::DriverSession session_;
};

}  // namespace soak
