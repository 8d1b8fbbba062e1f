// A gate list file as `kesta watch --gates` reads it. Whatever the file
// holds, a list that is taken names at least one gate, each with a non-empty
// address free of NUL bytes and with its line number, in order; and the CSV
// header made of them has one field per gate.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "gate_list.h"
#include "watch_view.h"

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kestatool;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<GateListEntry> gates;
  std::string error;
  if (!ParseGateList(text, &gates, &error)) {
    Check(!error.empty());
    return 0;
  }
  Check(!gates.empty());
  int line = 0;
  WatchFrame frame;
  for (const GateListEntry& g : gates) {
    Check(!g.address.empty());
    Check(g.address.find('\0') == std::string::npos);
    Check(g.line > line);
    line = g.line;
    Check(!g.gateType || (*g.gateType >= 0 && *g.gateType <= 7));
    WatchedGate w;
    w.address = g.address;
    frame.gates.push_back(w);
  }
  // One line, and as many fields as gates once quoted fields are read back.
  const std::string header = CsvHeader(frame);
  Check(!header.empty() && header.back() == '\n');
  size_t fields = 1;
  bool quoted = false;
  for (size_t i = 0; i + 1 < header.size(); ++i) {
    const char c = header[i];
    if (c == '"') quoted = !quoted;
    if (c == ',' && !quoted) ++fields;
    if (c == '\n' && !quoted) Check(false);
  }
  Check(!quoted);
  Check(fields == gates.size() + 1);
  return 0;
}
