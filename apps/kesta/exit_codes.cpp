#include "exit_codes.h"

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
  // kesta's own words stand as they are; the driver's are said once.
  if (outcome.lines.empty()) {
    if (!outcome.reason.empty()) return line + ": " + outcome.reason;
    return line + (logCaptured ? ", the driver gave no reason" : " (see the driver's log lines above)");
  }
  bool anyShown = false;
  const std::string reason = ReasonOnce(outcome.lines, stationMap, &anyShown);
  line += reason.empty() ? (anyShown ? " (the driver's line above says why)" : ", the driver gave no reason")
                         : ": " + reason;
  // The request went out; only its acknowledgement is missing or unreadable.
  if (WriteMayHaveLanded(outcome)) line += "; the write may still have been carried out";
  return line;
}

}  // namespace kestatool
