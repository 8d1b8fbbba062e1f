// The s5sim command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "controller.h"
#include "h1_options.h"

namespace s5sim {

struct Faults {
  uint32_t delayMs = 0;          // --delay MS: wait before every answer
  uint32_t dropAfter = 0;        // --drop-after N: close a connection after N answers (0: never)
  bool dropMidAnswer = false;    // --drop-mid-answer: send half of each answer, then close
  bool exitMidAnswer = false;    // --exit-mid-answer: send half of the first answer, then end the program
  uint32_t maxDtData = 0;        // --max-dt BYTES: data bytes per DT TPDU of an answer (0: the negotiated size)
};

// A plain-TCP Fetch/Write listener (--tcp HOST:PORT); its role (--tcp-role
// after it) says which operation it serves.
enum class TcpRole { kBoth, kFetch, kWrite };
struct TcpListener {
  std::string host;
  std::string port;
  TcpRole role = TcpRole::kBoth;
};

struct Options {
  std::string host = "127.0.0.1";
  std::string port = "102";
  std::string image;  // --image FILE
  uint32_t tpduSize = 1024;  // --tpdu-size: the largest TPDU it agrees to (128 to 2048)
  std::vector<std::string> callingTsaps;  // --calling-tsap: accepted calling TSAPs (none: any)
  std::vector<std::string> calledTsaps;   // --called-tsap: accepted called TSAPs (none: any)
  uint32_t idleTimeoutS = 300;  // --idle-timeout: close a connection silent this long (0: never)
  uint32_t maxConnections = 512;  // --max-connections: more are refused (lowered to fit the descriptors)
  std::vector<TcpListener> tcp;  // --tcp, in the order given
  uint32_t scanMs = 0;  // --scan-ms: answer at the end of the controller's cycle (0: at once)
  bool verbose = false;
  bool showVersion = false;  // --version: print the name and version, nothing else
  Faults faults;
  ControllerConfig controller;
  H1Options h1;
};

extern const char kUsage[];

// Reads the arguments; false with a message in `error` when one is wrong.
bool ParseOptions(int argc, char** argv, Options* out, std::string* error);

}  // namespace s5sim
