// The gateway as a systemd service of Type=notify: READY=1 once every VPI is
// cold-started and its thread runs, STOPPING=1 when it stops, and WATCHDOG=1
// for as long as every VPI thread keeps coming round its loop, so that a
// thread hung in a call gets the service restarted. Outside systemd (no
// NOTIFY_SOCKET, no WATCHDOG_USEC) every call does nothing that shows.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mqttgw {

// The VPI threads' "alive" stamps, without a clock of its own (the time is
// passed in). A thread stamps its slot each time round its loop; the
// watchdog may be fed only while no slot is older than the limit.
class AliveStamps {
 public:
  AliveStamps(size_t slots, int64_t nowUs);
  void Stamp(size_t slot, int64_t nowUs);
  bool AllFresh(int64_t nowUs, int64_t limitUs) const;
  size_t size() const { return stamps_.size(); }

 private:
  std::vector<std::atomic<int64_t>> stamps_;
};

// Before the VPI threads start: `workers` of them will stamp, and a thread
// whose stamp is older than `quietUs` plus the watchdog interval counts as
// hung (quietUs: its longest wait for work, the longest poll interval).
// With WATCHDOG_USEC set, a thread of its own sends WATCHDOG=1 every half
// interval while no thread is hung.
void ServiceStart(size_t workers, int64_t quietUs);

// READY=1, with a STATUS= line for `systemctl status`.
void ServiceReady(const std::string& status);

// Called by each VPI thread each time round its loop: this thread is alive.
// The first call of a thread takes the next free slot.
void ServiceWorkerAlive();

// STOPPING=1, and no more watchdog pings.
void ServiceStopping();

}  // namespace mqttgw
