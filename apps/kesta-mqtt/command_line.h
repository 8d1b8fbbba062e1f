// kesta-mqtt's command line: the configuration file, --driver, --check,
// --log-level, --version and --help. Parsed here by hand: four options need
// no library.
#pragma once

#include <string>
#include <vector>

namespace mqttgw {

struct CommandLine {
  std::string configPath;
  std::string driverPath;
  bool check = false;
  std::string logLevel;
};

// What the program prints before it ends, when the command line ends it.
struct CommandLineEnd {
  int exitCode = -1;  // -1: the program goes on
  std::string out;    // for stdout (--help, --version)
  std::string err;    // for stderr (a mistake)
};

// `args` without the program's name; `program` names it in the usage line.
CommandLineEnd ParseCommandLine(const std::string& program, const std::vector<std::string>& args,
                                const std::string& version, CommandLine* cl);

}  // namespace mqttgw
