// Builds a complete S5 write request (header and data in the controller's
// byte order) for one write of the host, reading the current word or byte
// first where only a bit or a byte of it changes.
#pragma once

#include <cstdint>

#include "core/result.h"
#include "kesta/host_abi/records.h"

namespace kesta {

// Whether the host writes one gate (SingleWrite) or a block (BlockWrite).
enum class WriteScope { Single, Block };

// `frame` is the work area's data buffer. 0 with the frame and its length
// ready; 1 for a request that cannot be written; otherwise the nonzero result
// of the read of a read-modify-write. `call->params` is `io`.
Result BuildWriteFrame(IoRecord* io, VpiCallBlock* call, WriteScope scope,
                        uint16_t* frameLength, uint8_t* frame);

}  // namespace kesta
