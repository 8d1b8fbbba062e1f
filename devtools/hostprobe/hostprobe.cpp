// hostprobe [--raw] [DRIVER]: loads the driver through the host kit (default:
// libkesta.so in ../lib beside this program, or KESTA.DLL), calls GetVpiInfo and
// prints the name, the banner and the work-area size. The banner is code page
// 437; it is shown as UTF-8 unless --raw asks for the bytes as they are.
#include <cstdio>
#include <cstring>
#include <string>

#include "driver_session.h"
#include "kesta_version.h"

namespace {

// The box-drawing and control characters the banner uses, as UTF-8.
std::string Cp437ToUtf8(const char* text) {
  std::string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
    switch (*p) {
      case 0x08: break;  // the leading backspace has nothing to show
      case 0xC9: out += "\u2554"; break;
      case 0xBB: out += "\u2557"; break;
      case 0xC8: out += "\u255A"; break;
      case 0xBC: out += "\u255D"; break;
      case 0xCD: out += "\u2550"; break;
      case 0xBA: out += "\u2551"; break;
      default:
        if (*p < 0x80) {
          out += static_cast<char>(*p);
        } else {
          out += '?';
        }
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  bool raw = false;
  std::string path;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--raw") == 0) {
      raw = true;
    } else if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("hostprobe %s\n", KESTA_VERSION);
      return 0;
    } else {
      path = argv[i];
    }
  }
  if (path.empty()) path = kestatool::DefaultDriverPath(argv[0]);
  // No sink: the driver's lines go to stderr as the logging library writes them.
  kestatool::DriverSession session(kestatool::LineSink{});
  std::string error;
  if (!session.Open(path, &error)) {
    std::fprintf(stderr, "hostprobe: %s\n", error.c_str());
    return 2;
  }
  const int32_t rc = session.QueryInfo();
  if (rc != 0) {
    std::fprintf(stderr, "hostprobe: GetVpiInfo answered %d\n", rc);
    return 1;
  }
  const kesta::VpiInfo& info = session.info();
  std::printf("driver:    %s\n", path.c_str());
  std::printf("name:      %s\n", info.name);
  std::printf("work area: %d bytes\n", info.workAreaSize);
  std::printf("banner:\n");
  if (raw) {
    std::fwrite(info.banner, 1, std::strlen(info.banner), stdout);
  } else {
    std::fputs(Cp437ToUtf8(info.banner).c_str(), stdout);
  }
  // Printed after the call: the host goes on running once the driver logged.
  std::printf("\nGetVpiInfo answered 0\n");
  return 0;
}
