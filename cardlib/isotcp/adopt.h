// For the library's own tests: a connected socket taken into the connection
// table without a connect, so that the receive path can be fed from a socket
// pair. Not exported from H1DLLNT.DLL.
#pragma once

#include <cstddef>
#include <cstdint>

#include "socket_shim.h"

namespace h1tcp {

// The connection's number, or 0 when the table is full.
uint16_t AdoptConnection(SocketHandle s, size_t maxTpdu);

}  // namespace h1tcp
