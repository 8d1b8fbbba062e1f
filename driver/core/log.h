// The one way the driver writes a log line: the host's err(level, format, ...).
// The format and its values reach err unchanged; the result of err is ignored.
//
// The texts are kept byte-exact on purpose, in the kMsg constants at the top
// of each file that logs: operators and their log filters know these lines
// as they have always read, so their old spellings stay as they are
// ("exitted", "wronggate type", "shouldbe", "ReadIntFile()", "Coldstart()",
// "spec. dig.", the mixed "VPI%u"/"vpi %u"). Do not correct or reformat
// them; the tests compare them character for character.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace kesta {

inline constexpr int32_t kLevelInfo = 8;    // information, errors of single requests
inline constexpr int32_t kLevelError = 32;  // start-up, init file, receiving answers

using ErrFunction = HostErrFunction;

// The host's err, found once on first use (FindHostErr); null when the host
// supplied no logging library, in which case lines are dropped.
ErrFunction HostErr();

// Tests install their own err; null returns to the host's.
void SetErrFunctionForTest(ErrFunction fn);

template <typename... Args>
inline void Log(int32_t level, const char* format, Args... args) {
  if (ErrFunction fn = HostErr()) {
    (void)fn(static_cast<int>(level), format, args...);
  }
}

}  // namespace kesta
