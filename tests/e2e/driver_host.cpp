#include "driver_host.h"

#include <cstdio>
#include <cstring>

#include "gate_ops.h"

namespace e2e {

DriverHost::DriverHost()
    : scratch_("kesta_e2e"), session_(kestatool::LineSink{&DriverHost::Sink, this}) {
  if (scratch_.path().empty()) return;
  scratch_.RemoveAtEnd("image.bin");
  kestatool::SessionOptions options;
  options.driverPath = KESTA_PATH;
  std::string error;
  loaded_ = session_.Load(options, &error);
}

DriverHost::~DriverHost() = default;

void DriverHost::Sink(void* context, int level, const char* line) {
  auto* self = static_cast<DriverHost*>(context);
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->lines_.push_back("[" + std::to_string(level) + "] " + line);
}

void DriverHost::WriteInitFile(const std::string& text) { scratch_.WriteFile("KESTA01.INT", text); }

void DriverHost::MapStation(uint16_t port) { MapStationTo("127.0.0.1:" + std::to_string(port)); }

void DriverHost::MapStationTo(const std::string& target) {
  scratch_.WriteFile("H1TCP.CFG", "0 080006010203 = " + target + "\n");
}

int32_t DriverHost::Call(uint32_t function, void* params) { return session_.Call(function, params); }
int32_t DriverHost::ColdStart(int32_t timeout10ms) { return session_.ColdStart(timeout10ms, true); }
int32_t DriverHost::WarmStart(int32_t station) { return session_.WarmStart(station); }
int32_t DriverHost::EndVpi() { return session_.EndVpi(); }

int32_t DriverHost::Read(const Gate& gate, std::vector<uint8_t>* buffer, bool block) {
  return kestatool::ReadOnce(session_, gate.address, gate.gateType, gate.count, block, buffer->data());
}

int32_t DriverHost::Write(const Gate& gate, const std::vector<uint8_t>& buffer, bool block) {
  std::vector<uint8_t> copy = buffer;
  return kestatool::WriteOnce(session_, gate.address, gate.gateType, gate.count, block, copy.data());
}

std::vector<std::string> DriverHost::lines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

bool DriverHost::Logged(const std::string& part) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::string& l : lines_) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

void DriverHost::ClearLog() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
}

}  // namespace e2e
