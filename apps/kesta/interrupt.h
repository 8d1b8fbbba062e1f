// Ctrl-C and SIGTERM. The first one sets the flag that every command looks
// at between requests, and cuts short the request that waits at that moment:
// the card library's socket waits run to their timeouts (up to 30 s for an
// unanswered connection request) and cannot be asked to stop, so the
// process's own connections are shut down under them. The driver's call then
// returns a failure at once, on the thread that made it, and kesta ends the
// VPI as after any request. A second one ends the program at once.
//
// The one part that differs between systems: interrupt_posix.cpp here,
// interrupt_windows.cpp beside it.
#pragma once

namespace kestatool {

// Call once, before the driver is called and before any other thread is
// started. Also makes a closed stdout a failed write instead of the end of
// the program (SIGPIPE ignored), so the VPI is still ended.
void InstallInterruptHandler();
bool Interrupted();

}  // namespace kestatool
