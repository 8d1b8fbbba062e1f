// The card library's transports. A new transport is a folder of its own
// with its Backend, and one row here.
#include "backend.h"
#include "h1eth/h1_card.h"
#include "isotcp/isotcp.h"
#include "tcp/plain_tcp.h"

namespace h1tcp {

const Backend* const kBackends[] = {
    &h1eth::kBackend,     // h1:IFACE
    &plaintcp::kBackend,  // tcp:HOST:PORT, tcp:HOST:FETCHPORT,WRITEPORT
    &isotcp::kBackend,    // HOST[:PORT], [V6ADDRESS][:PORT]: every other target
};
const size_t kBackendCount = sizeof kBackends / sizeof kBackends[0];
static_assert(sizeof kBackends / sizeof kBackends[0] <= kMaxBackends);

}  // namespace h1tcp
