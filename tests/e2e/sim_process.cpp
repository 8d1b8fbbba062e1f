#include "sim_process.h"

#include <cstdio>
#include <cstdlib>

#include <unistd.h>

namespace e2e {

std::vector<uint16_t> PlainTcpPorts(SimProcess* sim, size_t count) {
  std::vector<uint16_t> ports;
  if (!sim->WaitForOutput(" (plain TCP)\n", 5000)) return ports;
  for (int tries = 0; tries < 500 && ports.size() < count; ++tries) {
    ports.clear();
    const std::string text = sim->output();
    for (size_t line = 0; line < text.size();) {
      const size_t eol = text.find('\n', line);
      if (eol == std::string::npos) break;
      const std::string one = text.substr(line, eol - line);
      const size_t mark = one.rfind(" (plain TCP)");
      const size_t colon = one.rfind(':', mark);
      if (mark != std::string::npos && colon != std::string::npos) {
        ports.push_back(static_cast<uint16_t>(std::atoi(one.c_str() + colon + 1)));
      }
      line = eol + 1;
    }
    if (ports.size() < count) usleep(10000);
  }
  return ports;
}

void WriteStationMap(const std::string& path, const std::string& lines) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f != nullptr) {
    std::fputs(lines.c_str(), f);
    std::fclose(f);
  }
  setenv("H1TCP_CONFIG", path.c_str(), 1);
}

}  // namespace e2e
