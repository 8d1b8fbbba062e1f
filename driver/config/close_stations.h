// Closing a station's connections (WarmStart) or every station's (EndVpi).
#pragma once

#include <cstdint>

#include "kesta/host_abi/records.h"
#include "core/result.h"

namespace kesta {

// The host's function codes 2 and 11. Both answer the card library's status
// words of the closes, ORed together.
Result WarmStart(VpiCallBlock* call);
Result EndVpi(VpiCallBlock* call);

}  // namespace kesta
