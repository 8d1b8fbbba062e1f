#include "driver_host.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "gate_ops.h"

namespace e2e {

namespace {

void WriteFile(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return;
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

}  // namespace

DriverHost::DriverHost() : session_(kestatool::LineSink{&DriverHost::Sink, this}) {
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) != nullptr) oldDir_ = cwd;
  std::string pattern = "/tmp/kesta_e2e_XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr || chdir(pattern.c_str()) != 0) return;
  dir_ = pattern;
  // The card library reads H1TCP.CFG from the current directory.
  unsetenv("H1TCP_CONFIG");
  kestatool::SessionOptions options;
  options.driverPath = KESTA_PATH;
  std::string error;
  loaded_ = session_.Load(options, &error);
}

DriverHost::~DriverHost() {
  if (!dir_.empty()) {
    for (const char* name : {"KESTA01.INT", "H1TCP.CFG", "image.bin"}) {
      unlink((dir_ + "/" + name).c_str());
    }
    if (!oldDir_.empty() && chdir(oldDir_.c_str()) == 0) rmdir(dir_.c_str());
  }
}

void DriverHost::Sink(void* context, int level, const char* line) {
  auto* self = static_cast<DriverHost*>(context);
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->lines_.push_back("[" + std::to_string(level) + "] " + line);
}

void DriverHost::WriteInitFile(const std::string& text) { WriteFile(dir_ + "/KESTA01.INT", text); }

void DriverHost::MapStation(uint16_t port) { MapStationTo("127.0.0.1:" + std::to_string(port)); }

void DriverHost::MapStationTo(const std::string& target) {
  WriteFile(dir_ + "/H1TCP.CFG", "0 080006010203 = " + target + "\n");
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
