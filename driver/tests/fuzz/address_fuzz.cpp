// Gate address texts through VpiMain codes 3 and 4. The first byte picks the
// host's gate type, the rest is the address text. Whatever the host hands
// in, the driver answers 0 or 1 and writes nothing outside the record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/work_area.h"
#include "driver_harness.h"

namespace {

struct Guarded {
  uint32_t before;
  kesta::ParseRecord record;
  uint32_t after;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kesta;
  static test::DriverHarness* harness = [] {
    auto* h = new test::DriverHarness;
    ResetWorkArea(h->work());
    for (uint32_t station : {0x00u, 0x05u, 0x0Au, 0xFFu}) SetStationFlagBits(h->work(), station, STATION_DEFINED);
    return h;
  }();
  if (size == 0) return 0;
  const int32_t gateType = static_cast<int32_t>(data[0] % 10) - 1;
  // The host's text ends at its first NUL, as a C string does.
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  for (uint32_t code : {3u, 4u}) {
    Guarded g{};
    g.before = g.after = 0xA5A5A5A5;
    g.record.address = text.c_str();
    g.record.gateType = gateType;
    harness->log.clear();
    const int32_t result = harness->Call(code, &g.record);
    if ((result != 0 && result != 1) || g.before != 0xA5A5A5A5u || g.after != 0xA5A5A5A5u ||
        !harness->GuardsIntact()) {
      std::abort();
    }
  }
  return 0;
}
