#include "exit_codes.h"

#include "status_words.h"

namespace kestatool {

int ExitCodeFor(int32_t driverResult) {
  if (driverResult == 0) return kExitOk;
  return driverResult == 1 ? kExitRefused : kExitCommFailed;
}

std::string ResultWords(int32_t driverResult) {
  const std::string code = " (" + std::to_string(driverResult) + ")";
  if (driverResult == 1) return "refused" + code;
  return "communication failed" + code;
}

std::string FailureLine(const std::string& action, const std::string& address,
                        const Outcome& outcome, bool logCaptured, const std::string& stationMap) {
  std::string line = "kesta: " + action + " '" + address + "': ";
  if (outcome.interrupted) {
    line += "stopped by the interrupt while waiting for the controller";
    // The request may have reached the controller before its answer was given up.
    if (action == "write") line += "; the write may have been carried out";
    return line;
  }
  line += ResultWords(outcome.result);
  if (!outcome.reason.empty()) {
    line += ": " + Annotate(outcome.reason, stationMap);
  } else if (!logCaptured) {
    line += " (see the driver's log lines above)";
  } else {
    line += ", the driver gave no reason";
  }
  return line;
}

}  // namespace kestatool
