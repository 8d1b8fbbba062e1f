// The write transaction: one write request on the station's write
// connection, sent in pieces, and its acknowledgement.
#pragma once

#include <cstdint>

#include "core/result.h"
#include "kesta/host_abi/records.h"
#include "s5/write_frame.h"

namespace kesta {

// 0 written and acknowledged, 1 request refused, 2 communication failed.
Result DoWrite(VpiCallBlock* call, WriteScope scope);

// The host's function codes 7 and 10.
Result SingleWrite(VpiCallBlock* call);
Result BlockWrite(VpiCallBlock* call);

}  // namespace kesta
