#include "driver_path.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "kesta/host_abi/work_area.h"
#include "tamsys.h"

namespace bench {

namespace {


bool WriteFile(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  const bool ok = std::fputs(text.c_str(), f) >= 0;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

DriverPath::DriverPath() : work_(kesta::kWorkAreaSize, 0) {
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) != nullptr) oldDir_ = cwd;
  std::string pattern = "/tmp/kesta_bench_XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr || chdir(pattern.c_str()) != 0) return;
  dir_ = pattern;
  // The card library reads H1TCP.CFG from the current directory.
  unsetenv("H1TCP_CONFIG");
  void* tamsys = dlopen(TAMSYS_PATH, RTLD_NOW);
  void* kesta = dlopen(KESTA_PATH, RTLD_NOW);
  if (tamsys == nullptr || kesta == nullptr) return;
  auto setSink = reinterpret_cast<TamsysSetSinkFn>(dlsym(tamsys, "TamsysSetSink"));
  if (setSink != nullptr) setSink(&DriverPath::Sink, this);
  vpiMain_ = reinterpret_cast<kesta::VpiMainFunction>(dlsym(kesta, "VpiMain"));
}

DriverPath::~DriverPath() {
  if (dir_.empty()) return;
  for (const char* name : {"KESTA01.INT", "H1TCP.CFG"}) unlink((dir_ + "/" + name).c_str());
  if (!oldDir_.empty() && chdir(oldDir_.c_str()) == 0) rmdir(dir_.c_str());
}

// The driver's lines are not printed; the results tell success.
void DriverPath::Sink(void*, int, const char*) {}

int32_t DriverPath::Call(uint32_t function, void* params) {
  kesta::VpiCallBlock call{};
  call.work = work_.data();
  call.function = function;
  call.vpi = 1;
  call.params = params;
  return vpiMain_(&call);
}

int32_t DriverPath::Start(int stations, uint16_t port) {
  std::string init = "CARD = 0\nRTSAP = READ\nWTSAP = WRITE\n";
  char line[64];
  for (int s = 1; s <= stations; ++s) {
    std::snprintf(line, sizeof line, "%02X = 0800060100%02X , PLC1\n", s, s);
    init += line;
  }
  if (!WriteFile(dir_ + "/KESTA01.INT", init) ||
      !WriteFile(dir_ + "/H1TCP.CFG", "0 * = 127.0.0.1:" + std::to_string(port) + "\n")) {
    return -1;
  }
  kesta::ColdStartParams params{};
  params.openDriver = 1;
  params.timeout = 500;  // 5 s: generous on a loaded machine
  return Call(kesta::kFnColdStart, &params);
}

int32_t DriverPath::End() { return Call(kesta::kFnEndVpi, nullptr); }

bool DriverPath::Prepare(const std::string& address, int32_t gateType, int32_t count, bool block,
                         Gate* gate) {
  gate->address = address;
  gate->block = block;
  kesta::ParseRecord parse{};
  parse.address = gate->address.c_str();
  parse.gateType = gateType;
  if (Call(block ? kesta::kFnBlockAddressParser : kesta::kFnSingleAddressParser, &parse) != 0) return false;
  gate->io = kesta::IoRecord{};
  gate->io.address = gate->address.c_str();
  gate->io.station = parse.station;
  gate->io.kind = parse.kind;
  gate->io.s5Address = parse.s5Address;
  gate->io.bit = parse.bit;
  gate->io.width = parse.width;
  gate->io.gateType = gateType;
  gate->io.count = count;
  return true;
}

int32_t DriverPath::Read(Gate* gate, uint8_t* buffer) {
  gate->io.data = buffer;
  return Call(gate->block ? kesta::kFnBlockRead : kesta::kFnSingleRead, &gate->io);
}

int32_t DriverPath::Write(Gate* gate, uint8_t* buffer) {
  gate->io.data = buffer;
  return Call(gate->block ? kesta::kFnBlockWrite : kesta::kFnSingleWrite, &gate->io);
}

}  // namespace bench
