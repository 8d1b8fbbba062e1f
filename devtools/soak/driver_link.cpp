#include "driver_link.h"

#include "gate_ops.h"

namespace soak {
namespace {

constexpr int kErrorLevel = 8;
constexpr size_t kRecentErrors = 20;

}  // namespace

bool DriverLink::Load(const std::string& path, std::string* error) {
  kestatool::SessionOptions options;
  options.driverPath = path;
  return session_.Load(options, error);
}

void DriverLink::Sink(void* context, int level, const char* line) {
  auto* self = static_cast<DriverLink*>(context);
  if (level != kErrorLevel) return;
  ++self->errorLines_;
  if (self->recent_.size() == kRecentErrors) self->recent_.erase(self->recent_.begin());
  self->recent_.emplace_back(line);
}

int32_t DriverLink::Read(const std::string& address, int32_t gateType, int32_t count, bool block,
                         uint8_t* data) {
  return kestatool::ReadOnce(session_, address, gateType, count, block, data);
}

int32_t DriverLink::Write(const std::string& address, int32_t gateType, int32_t count, bool block,
                          uint8_t* data) {
  return kestatool::WriteOnce(session_, address, gateType, count, block, data);
}

}  // namespace soak
