// kesta: reads, writes and watches gates from the command line through the
// driver, loaded the way a host loads it. See `kesta --help`.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "commands.h"
#include "driver_session.h"
#include "exit_codes.h"
#include "gate_list.h"
#include "gate_types.h"
#include "gate_value.h"
#include "interrupt.h"
#include "kesta_version.h"
#include "terminal.h"

using namespace kestatool;

namespace {

enum class Command { None, Parse, Read, Write, Watch, Status };

struct Arguments {
  SessionOptions session;
  std::string logLevel = "error";
  std::string type;
  bool json = false;
  bool block = false;
  std::vector<std::string> addresses;
  std::optional<int32_t> count;
  std::optional<std::string> values;
  std::string gatesFile;
  int intervalMs = 1000;
  std::optional<long> cycles;
  bool csv = false;
  int maxGap = kDefaultMaxGapWords;
  bool plan = false;
};

// Counts up to this fit every host's `long`.
constexpr long kMaxCycles = 2147483647L;

int Usage(const std::string& message) {
  std::fprintf(stderr, "kesta: %s\n", message.c_str());
  return kExitUsage;
}

// The options and subcommands, bound to `a`; `command` is set to the one
// given.
// The options common to every subcommand, taken before or after it.
void DescribeCommonOptions(CLI::App& app, Arguments& a) {
  // An option a subcommand does not know goes to kesta itself, so the
  // common options come before or after the subcommand alike.
  app.fallthrough();
  app.set_version_flag("--version", "kesta " KESTA_VERSION);
  app.add_option("--driver", a.session.driverPath, "the driver library (default: ../lib/libkesta.so beside kesta)");
  app.add_option("--vpi", a.session.vpi, "VPI number; names the init file KESTAnn.INT (default 1)")
      ->check(CLI::Range(0u, 999999u));
  app.add_option("--dir", a.session.directory, "directory of the init file and the card library's configuration (default: current)");
  app.add_option("--timeout", a.session.timeoutMs, "request timeout in ms, handed to the card library (default: the driver's 500)")
      ->check(CLI::Range(1, 100000000));
  app.add_option("--log-level", a.logLevel, "driver lines shown on stderr: info, error (default), none, or a least level");
}

void AddTypeOption(CLI::App* sub, Arguments& a) {
  sub->add_option("--type", a.type, "gate type: word (also byte, status), float, long, digital, string, or 0 to 7 (default: from the address)");
}

void AddMaxGapOption(CLI::App* sub, Arguments& a) {
  sub->add_option("--max-gap", a.maxGap, "gates this many words apart or closer share one fetch (default 32)")
      ->check(CLI::Range(0, static_cast<int>(kMaxPlanWords)));
}

// parse, read and write: the subcommands that take gate addresses.
void DescribeGateCommands(CLI::App& app, Arguments& a, Command& command) {
  CLI::App* parse = app.add_subcommand("parse", "show how addresses decode, or why the driver refuses them");
  parse->add_option("ADDRESS", a.addresses, "gate addresses")->required();
  parse->add_flag("--block", a.block, "check as the first gate of a block");
  parse->add_flag("--json", a.json, "print JSON");
  AddTypeOption(parse, a);
  parse->callback([&] { command = Command::Parse; });

  CLI::App* read = app.add_subcommand("read", "read gates, or a block of gates with --count");
  read->add_option("ADDRESS", a.addresses, "gate addresses")->required();
  read->add_option("--count", a.count, "read a block of N consecutive gates from ADDRESS")
      ->check(CLI::Range(1, kMaxBlockBytes));
  read->add_flag("--json", a.json, "print JSON");
  read->add_flag("--plan", a.plan, "show the fetch requests the gates become, read nothing");
  AddMaxGapOption(read, a);
  AddTypeOption(read, a);
  read->callback([&] { command = Command::Read; });

  CLI::App* write = app.add_subcommand("write", "write gates: ADDRESS=VALUE..., or ADDRESS --values v1,v2,...");
  write->add_option("ASSIGNMENT", a.addresses, "ADDRESS=VALUE, or one ADDRESS with --values")->required();
  write->add_option("--values", a.values, "comma-separated values written as a block from ADDRESS");
  AddTypeOption(write, a);
  write->callback([&] { command = Command::Write; });
}

void DescribeCommandLine(CLI::App& app, Arguments& a, Command& command) {
  app.require_subcommand(1);
  DescribeCommonOptions(app, a);
  // Also before the subcommand: `kesta --type float write ...`.
  AddTypeOption(&app, a);
  DescribeGateCommands(app, a, command);

  CLI::App* watch = app.add_subcommand("watch", "poll a list of gates and show them as a table");
  watch->add_option("--gates", a.gatesFile, "gate list: one address and optional type a line, # comments")
      ->required();
  watch->add_option("--interval", a.intervalMs, "poll interval in ms (default 1000)")
      ->check(CLI::Range(10, 86400000));
  watch->add_option("--cycles", a.cycles, "stop after N cycles (default: until Ctrl-C)")
      ->check(CLI::Range(1L, kMaxCycles));
  watch->add_flag("--csv", a.csv, "one timestamped CSV line a cycle");
  AddMaxGapOption(watch, a);
  AddTypeOption(watch, a);
  watch->callback([&] { command = Command::Watch; });

  CLI::App* status = app.add_subcommand("status", "show the VPI's station table");
  status->add_flag("--json", a.json, "print JSON");
  status->callback([&] { command = Command::Status; });
}

// What the parser cannot check alone: the log level, the type, the forms of
// read and write, the directory. 0 when all is well, else the usage exit.
int CheckArguments(const Arguments& a, Command command, int* logLevel, CommandOptions* options) {
  if (!ParseLogLevel(a.logLevel, logLevel)) {
    return Usage("--log-level takes info, error, none or a least level from 0 to 2147483647");
  }
  options->json = a.json;
  options->maxGapWords = a.maxGap;
  options->showPlan = a.plan;
  if (!a.type.empty()) {
    options->gateType = GateTypeFromName(a.type);
    if (!options->gateType) return Usage("unknown --type '" + a.type + "' (word, float, long, digital, string or 0 to 7)");
  }
  if (command == Command::Read && a.count && a.addresses.size() != 1) {
    return Usage("read --count takes exactly one address");
  }
  if (command == Command::Read && a.count && a.plan) return Usage("read --plan takes no --count");
  if (command == Command::Write) {
    if (a.values) {
      if (a.addresses.size() != 1 || a.addresses[0].find('=') != std::string::npos) {
        return Usage("write --values takes exactly one ADDRESS, without =VALUE");
      }
    } else {
      for (const std::string& assignment : a.addresses) {
        if (assignment.find('=') == std::string::npos) {
          return Usage("write '" + assignment + "': give ADDRESS=VALUE, or one ADDRESS with --values");
        }
      }
    }
  }
  if (!a.session.directory.empty() && !std::filesystem::is_directory(a.session.directory)) {
    return Usage("--dir " + a.session.directory + " is not a directory");
  }
  return 0;
}

// Reads the gate list of `watch`; 0, or the usage exit.
int PrepareWatch(const Arguments& a, WatchOptions* watch) {
  // Read before the driver changes into --dir, so the path is the user's.
  std::ifstream file(a.gatesFile, std::ios::binary);
  if (!file) return Usage("cannot read the gate list " + a.gatesFile);
  std::stringstream text;
  text << file.rdbuf();
  std::string error;
  if (!ParseGateList(text.str(), &watch->gates, &error)) return Usage(a.gatesFile + ": " + error);
  watch->intervalMs = a.intervalMs;
  watch->cycles = a.cycles;
  watch->csv = a.csv;
  watch->terminal = IsRedrawingTerminal(stdout);
  return 0;
}

// Cold start; false when the command cannot go on, with its exit in `exit`.
// Addresses decode and the station table shows without a started driver.
bool StartVpi(DriverSession& session, DriverLog& log, Command command, int* exit) {
  log.Mark();
  const int32_t started = session.Start();
  // The driver's line stays as it is; the cause, when it is a file that is
  // there but cannot be read, follows on a line of kesta's own.
  const std::string unreadable = session.UnreadableInitFile(log.lines());
  if (!unreadable.empty()) std::fprintf(stderr, "kesta: %s\n", unreadable.c_str());
  if (started == 0) return true;
  bool anyShown = false;
  std::string reason = ReasonOnce(log.lines(), session.stationMap(), &anyShown);
  if (reason.empty() && anyShown) reason = "the driver's line above says why";
  std::fprintf(stderr, "kesta: cold start of VPI %u: %s%s%s%s\n", session.vpi(),
               ResultWords(started).c_str(), reason.empty() ? "" : ": ", reason.c_str(),
               command == Command::Parse ? " (addresses are decoded all the same)" : "");
  if (command != Command::Parse && command != Command::Status) {
    session.End();
    *exit = ExitCodeFor(started);
    return false;
  }
  if (command == Command::Status) *exit = ExitCodeFor(started);
  return true;
}

int RunCommand(Command command, DriverSession& session, const Arguments& a,
               const WatchOptions& watch, const CommandOptions& options) {
  switch (command) {
    case Command::Parse:
      return RunParse(session, a.addresses, a.block, options);
    case Command::Read:
      return RunRead(session, a.addresses, a.count, options);
    case Command::Write:
      return RunWrite(session, a.addresses, a.values, options);
    case Command::Watch:
      return RunWatch(session, watch, options);
    case Command::Status:
      return RunStatus(session, options);
    case Command::None:
      break;
  }
  return kExitOk;
}

// EndVpi, and the exit code once the VPI is ended.
int EndVpi(DriverSession& session, DriverLog& log, Command command, int exit) {
  log.Mark();
  const int32_t ended = session.End();
  if (ended != 0) {
    std::fprintf(stderr, "kesta: EndVpi answered %d: a connection did not close cleanly\n", ended);
  }
  // Stopped early, the user wants to see the VPI ended, whatever the log level.
  if (Interrupted() || std::ferror(stdout) != 0) {
    std::fprintf(stderr, "kesta: VPI %u ended (EndVpi %d)\n", session.vpi(), ended);
  }
  if (Interrupted() && command != Command::Watch) return kExitInterrupted;
  return exit;
}

}  // namespace

int main(int argc, char** argv) {
  Arguments a;
  Command command = Command::None;
  CLI::App app{"kesta: reads, writes and watches gates of S5 controllers through the KESTA driver"};
  DescribeCommandLine(app, a, command);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int rc = app.exit(e);
    return rc == 0 ? kExitOk : kExitUsage;
  }

  int logLevel = 0;
  CommandOptions options;
  if (const int usage = CheckArguments(a, command, &logLevel, &options); usage != 0) return usage;
  WatchOptions watchOptions;
  if (command == Command::Watch) {
    if (const int usage = PrepareWatch(a, &watchOptions); usage != 0) return usage;
  }

  DriverLog log;
  log.SetMinLevel(logLevel);
  DriverSession session(&log);
  if (a.session.driverPath.empty()) a.session.driverPath = DefaultDriverPath(argv[0]);
  // Parsing needs no connection, so it does not open the H1 driver.
  a.session.openDriver = command != Command::Parse;
  a.session.interrupted = &Interrupted;
  std::string error;
  if (!session.Load(a.session, &error)) {
    std::fprintf(stderr, "kesta: %s\n", error.c_str());
    return kExitCommFailed;
  }
  InstallInterruptHandler();

  int exit = kExitOk;
  if (!StartVpi(session, log, command, &exit)) return exit;
  exit = WorseExit(exit, RunCommand(command, session, a, watchOptions, options));
  return EndVpi(session, log, command, exit);
}
