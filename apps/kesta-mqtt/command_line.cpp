#include "command_line.h"

namespace mqttgw {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 64;

std::string Help(const std::string& program) {
  return "kesta-mqtt: the gates of S5 controllers on an MQTT broker\n"
         "Usage: " + program + " [OPTIONS] config\n\n"
         "Positionals:\n"
         "  config TEXT REQUIRED        the configuration file (TOML)\n\n"
         "Options:\n"
         "  -h,--help                   Print this help message and exit\n"
         "  --version                   Display program version information and exit\n"
         "  --driver TEXT               the driver library (default: ../lib/libkesta.so beside the program)\n"
         "  --check                     check the file and every gate with the driver, then exit\n"
         "  --log-level TEXT            the driver's lines shown: info, error, none or a number\n";
}

CommandLineEnd Mistake(const std::string& what) {
  return {kExitUsage, {}, what + "\nRun with --help for more information.\n"};
}

// The value of an option that takes one: "--driver=PATH" or "--driver PATH".
bool TakeValue(const std::vector<std::string>& args, size_t* i, const std::string& name, std::string* value) {
  const std::string& arg = args[*i];
  if (arg.size() > name.size() && arg[name.size()] == '=') {
    *value = arg.substr(name.size() + 1);
    return true;
  }
  if (*i + 1 >= args.size()) return false;
  *value = args[++*i];
  return true;
}

}  // namespace

CommandLineEnd ParseCommandLine(const std::string& program, const std::vector<std::string>& args,
                                const std::string& version, CommandLine* cl) {
  // --help and --version win wherever they stand, as nothing else is done then.
  for (const std::string& arg : args) {
    if (arg == "-h" || arg == "--help") return {kExitOk, Help(program), {}};
    if (arg == "--version") return {kExitOk, "kesta-mqtt " + version + "\n", {}};
  }
  bool onlyPositionals = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool option = !onlyPositionals && arg.size() > 1 && arg[0] == '-';
    if (!option) {
      if (!cl->configPath.empty()) return Mistake("The following argument was not expected: " + arg);
      cl->configPath = arg;
    } else if (arg == "--") {
      onlyPositionals = true;
    } else if (arg == "--check") {
      cl->check = true;
    } else if (arg == "--driver" || arg.starts_with("--driver=")) {
      if (!TakeValue(args, &i, "--driver", &cl->driverPath)) return Mistake("--driver: 1 required TEXT missing");
    } else if (arg == "--log-level" || arg.starts_with("--log-level=")) {
      if (!TakeValue(args, &i, "--log-level", &cl->logLevel)) {
        return Mistake("--log-level: 1 required TEXT missing");
      }
    } else {
      return Mistake("The following argument was not expected: " + arg);
    }
  }
  if (cl->configPath.empty()) return Mistake("config is required");
  return {};
}

}  // namespace mqttgw
