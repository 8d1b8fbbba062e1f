// The driver as a host uses it: libkesta.so loaded through the host kit (it
// loads the card library beside itself at cold start), one VPI, its init
// file and the card library's station map in a scratch directory of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver_session.h"
#include "scratch_dir.h"
#include "kesta/host_abi/records.h"

namespace bench {

class DriverPath {
 public:
  DriverPath();
  ~DriverPath();
  DriverPath(const DriverPath&) = delete;
  DriverPath& operator=(const DriverPath&) = delete;
  bool ok() const { return loaded_; }

  // Stations 01 to `stations` (hex numbers), every one mapped to `port`
  // (ISO-on-TCP, or plain TCP when `plainTcp`); cold start. 0 or the
  // driver's result.
  int32_t Start(int stations, uint16_t port, bool plainTcp = false);
  int32_t End();

  // Parses `address` once (block or single) and keeps the record.
  struct Gate {
    kesta::IoRecord io{};
    std::string address;
    bool block = false;
  };
  bool Prepare(const std::string& address, int32_t gateType, int32_t count, bool block, Gate* gate);
  int32_t Read(Gate* gate, uint8_t* buffer);
  int32_t Write(Gate* gate, uint8_t* buffer);

 private:
  static void Sink(void* context, int level, const char* line);

  posix_test::ScratchDir scratch_;  // ends after the session
  kestatool::DriverSession session_;
  bool loaded_ = false;
};

}  // namespace bench
