// The card library's ISO-on-TCP transport (RFC 1006): each H1 connection is
// one TCP connection to the host and port the station map gives, opened with
// a COTP connection request that carries the direction TSAP as calling and
// the station TSAP as called TSAP, and framed as TPKT and ISO 8073 class 0.
// Map targets: HOST[:PORT] and [V6ADDRESS][:PORT], port 102 by default.
#pragma once

#include "backend.h"

namespace isotcp {

extern const h1tcp::Backend kBackend;

}  // namespace isotcp
