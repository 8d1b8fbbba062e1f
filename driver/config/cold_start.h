// Cold start of a VPI and the request timeout it hands to the card library.
#pragma once

#include <cstdint>

#include "core/result.h"
#include "kesta/host_abi/records.h"

namespace kesta {

inline constexpr int32_t kDefaultTimeoutMs = 500;

// The request timeout in ms for ColdStartParams::timeout (units of 10 ms):
// 0 or a negative value gives the default of 500 ms; the product saturates
// at INT32_MAX instead of overflowing.
int32_t ColdStartTimeoutMs(int32_t timeout);

// Hands the timeout to the card library through its defaults block. 0 when
// the library took it, else 1.
Result SetTimeout(int32_t timeoutMs);

// The host's function code 1: loads the card library, reads the init file
// and, when the host asks for it, opens the card library.
Result ColdStart(VpiCallBlock* call);

}  // namespace kesta
