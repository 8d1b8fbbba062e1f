#include "driver_path.h"

#include <cstdio>
#include <string>

#include "gate_ops.h"

namespace bench {

DriverPath::DriverPath()
    : scratch_("kesta_bench"), session_(kestatool::LineSink{&DriverPath::Sink, nullptr}) {
  if (scratch_.path().empty()) return;
  kestatool::SessionOptions options;
  options.driverPath = KESTA_PATH;
  std::string error;
  loaded_ = session_.Load(options, &error);
}

DriverPath::~DriverPath() = default;

// The driver's lines are not printed; the results tell success.
void DriverPath::Sink(void*, int, const char*) {}

int32_t DriverPath::Start(int stations, uint16_t port, bool plainTcp) {
  std::string init = "CARD = 0\nRTSAP = READ\nWTSAP = WRITE\n";
  char line[64];
  for (int s = 1; s <= stations; ++s) {
    std::snprintf(line, sizeof line, "%02X = 0800060100%02X , PLC1\n", s, s);
    init += line;
  }
  if (!scratch_.WriteFile("KESTA01.INT", init) ||
      !scratch_.WriteFile("H1TCP.CFG",
                          std::string("0 * = ") + (plainTcp ? "tcp:" : "") + "127.0.0.1:" + std::to_string(port) + "\n")) {
    return -1;
  }
  return session_.ColdStart(500, true);  // 5 s: generous on a loaded machine
}

int32_t DriverPath::End() { return session_.EndVpi(); }

bool DriverPath::Prepare(const std::string& address, int32_t gateType, int32_t count, bool block,
                         Gate* gate) {
  gate->address = address;
  gate->block = block;
  return kestatool::PrepareIo(session_, gate->address, gateType, count, block, &gate->io) == 0;
}

int32_t DriverPath::Read(Gate* gate, uint8_t* buffer) {
  gate->io.data = buffer;
  return session_.Call(gate->block ? kesta::kFnBlockRead : kesta::kFnSingleRead, &gate->io);
}

int32_t DriverPath::Write(Gate* gate, uint8_t* buffer) {
  gate->io.data = buffer;
  return session_.Call(gate->block ? kesta::kFnBlockWrite : kesta::kFnSingleWrite, &gate->io);
}

}  // namespace bench
