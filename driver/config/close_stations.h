// Closing a station's connections (WarmStart) or every station's (EndVpi).
#pragma once

#include <cstdint>

#include "core/result.h"
#include "kesta/host_abi/records.h"

namespace kesta {

// The host's function codes 2 and 11. Both answer the card library's status
// words of the closes, ORed together.
Result WarmStart(VpiCallBlock* call);
Result EndVpi(VpiCallBlock* call);

}  // namespace kesta
