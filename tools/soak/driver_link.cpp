/*
 * Loads a VPI driver with dlopen and wraps its single VpiMain entry. Each Call fills a call block
 * with the work area, a function number, VPI 1 and a parameter record. Load must succeed before
 * any call, since it sizes the work area from GetVpiInfo. Io runs an address parser first, then
 * the read or write with the parsed fields. Sink collects error-level lines from the logging
 * library.
 */
#include "driver_link.h"

#include <dlfcn.h>

#include "tamsys.h"

namespace soak {
namespace {

constexpr int kErrorLevel = 8;
constexpr size_t kRecentErrors = 20;

}  // namespace

bool DriverLink::Load(const std::string& path, std::string* error) {
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    *error = dlerror();
    return false;
  }
  vpiMain_ = reinterpret_cast<VpiMainFn>(dlsym(lib, "VpiMain"));
  if (vpiMain_ == nullptr) {
    *error = path + " has no VpiMain";
    return false;
  }
  // The logging library came with the driver; its lines come here.
  if (void* tamsys = dlopen("libtamsys.so", RTLD_NOW | RTLD_NOLOAD)) {
    if (auto setSink = reinterpret_cast<TamsysSetSinkFn>(dlsym(tamsys, "TamsysSetSink"))) {
      setSink(&DriverLink::Sink, this);
    }
  }
  kesta::VpiInfo info{};
  // A 64-byte area serves GetVpiInfo before the real size is known. It is then replaced by
  // workAreaSize zeros, which later calls use.
  work_.assign(64, 0);
  if (Call(kesta::kFnGetVpiInfo, &info) != 0 || info.workAreaSize <= 0) {
    *error = "GetVpiInfo failed";
    return false;
  }
  work_.assign(static_cast<size_t>(info.workAreaSize), 0);
  return true;
}

void DriverLink::Sink(void* context, int level, const char* line) {
  auto* self = static_cast<DriverLink*>(context);
  // Only level 8 lines count. recent_ keeps the last 20, dropping the oldest first.
  if (level != kErrorLevel) return;
  ++self->errorLines_;
  if (self->recent_.size() == kRecentErrors) self->recent_.erase(self->recent_.begin());
  self->recent_.emplace_back(line);
}

int32_t DriverLink::Call(uint32_t function, void* params) {
  kesta::VpiCallBlock call{};
  call.work = work_.data();
  call.function = function;
  call.vpi = 1;
  call.params = params;
  return vpiMain_(&call);
}

int32_t DriverLink::ColdStart(int32_t timeout10ms) {
  kesta::ColdStartParams params{};
  params.openDriver = 1;
  params.timeout = timeout10ms;
  return Call(kesta::kFnColdStart, &params);
}

int32_t DriverLink::WarmStart(int32_t station) { return Call(kesta::kFnWarmStart, &station); }
int32_t DriverLink::EndVpi() { return Call(kesta::kFnEndVpi, nullptr); }

int32_t DriverLink::Io(uint32_t parseFunction, uint32_t function, const std::string& address,
                       int32_t gateType, int32_t count, uint8_t* data) {
  kesta::ParseRecord parse{};
  parse.address = address.c_str();
  parse.gateType = gateType;
  // Parser failures are offset by 100 to tell them from I/O failures: a parser answer of 2 returns
  // 102.
  if (const int32_t rc = Call(parseFunction, &parse); rc != 0) return 100 + rc;
  kesta::IoRecord io{};
  io.address = address.c_str();
  io.station = parse.station;
  io.kind = parse.kind;
  io.s5Address = parse.s5Address;
  io.bit = parse.bit;
  io.width = parse.width;
  io.gateType = gateType;
  io.count = count;
  io.data = data;
  return Call(function, &io);
}

int32_t DriverLink::Read(const std::string& address, int32_t gateType, int32_t count, bool block,
                         uint8_t* data) {
  return Io(block ? kesta::kFnBlockAddressParser : kesta::kFnSingleAddressParser, block ? kesta::kFnBlockRead : kesta::kFnSingleRead, address, gateType,
            count, data);
}

int32_t DriverLink::Write(const std::string& address, int32_t gateType, int32_t count, bool block,
                          uint8_t* data) {
  return Io(block ? kesta::kFnBlockAddressParser : kesta::kFnSingleAddressParser, block ? kesta::kFnBlockWrite : kesta::kFnSingleWrite, address,
            gateType, count, data);
}

}  // namespace soak
