// The card library's plain-TCP transport: S5 Fetch/Write straight on TCP,
// as the Ethernet modules serve it on their "passive fetch" and "passive
// write" connections. Each H1 connection of the driver is one TCP
// connection; no TPKT, no COTP and no TSAP goes on the wire, and the S5
// header alone marks where an answer ends (s5_stream.h).
//
// Map targets:
//   tcp:HOST:PORT                  both connections of a station to PORT
//   tcp:HOST:FETCHPORT,WRITEPORT   the read connection to FETCHPORT, the
//                                  write connection to WRITEPORT
//   ... WTSAP=NAME                 the write connection is the one whose
//                                  calling TSAP is NAME (default TAMWRITE,
//                                  the driver's WTSAP when the init file
//                                  names none)
// HOST as in ISO-on-TCP lines: a name, an IPv4 address or [IPv6].
#pragma once

#include "backend.h"

namespace plaintcp {

extern const h1tcp::Backend kBackend;

}  // namespace plaintcp
