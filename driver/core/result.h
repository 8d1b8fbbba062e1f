// The driver's result of a request: 0 done, 1 refused, 2 communication
// failed. Handlers pass it up as it is; VpiMain turns it into the host's
// integer in one place (ToHostResult).
#pragma once

#include <cstdint>

#include "kesta/host_abi/records.h"

namespace kesta {

enum Result : int32_t {
  kResultOk = kVpiOk,
  kResultRefused = kVpiRefused,
  kResultCommFailed = kVpiCommFailed,
};

// WarmStart and EndVpi answer the card library's status words of the
// closes, ORed together, in place of 0/1/2.
inline Result CardStatusResult(uint16_t status) { return static_cast<Result>(status); }

inline int32_t ToHostResult(Result result) { return static_cast<int32_t>(result); }

}  // namespace kesta
