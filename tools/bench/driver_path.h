// The driver as a host uses it: libkesta.so loaded with dlopen (it loads
// the card library beside itself at cold start), one VPI, its init file and
// the card library's station map in a scratch directory of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kesta/host_abi/records.h"

namespace bench {

class DriverPath {
 public:
  DriverPath();
  ~DriverPath();
  DriverPath(const DriverPath&) = delete;
  DriverPath& operator=(const DriverPath&) = delete;
  bool ok() const { return vpiMain_ != nullptr && !dir_.empty(); }

  // Stations 01 to `stations` (hex numbers), every one mapped to `port`;
  // cold start. 0 or the driver's result.
  int32_t Start(int stations, uint16_t port);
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
  int32_t Call(uint32_t function, void* params);
  static void Sink(void* context, int level, const char* line);

  std::string dir_;
  std::string oldDir_;
  kesta::VpiMainFunction vpiMain_ = nullptr;
  std::vector<uint8_t> work_;
};

}  // namespace bench
