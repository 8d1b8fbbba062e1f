// The read transaction: one fetch request on the station's read connection,
// its answer collected piece by piece in the data buffer and stored.
#pragma once

#include <cstdint>

#include "core/result.h"
#include "kesta/host_abi/records.h"
#include "s5/store_data.h"

namespace kesta {

// 0 values stored, 1 request or answer refused, 2 communication failed.
Result DoRead(VpiCallBlock* call, ReadScope scope);

// The host's function codes 5 and 6.
Result SingleRead(VpiCallBlock* call);
Result BlockRead(VpiCallBlock* call);

}  // namespace kesta
