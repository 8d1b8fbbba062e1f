#include "service_notify.h"

#include <systemd/sd-daemon.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "clock.h"

namespace mqttgw {
namespace {

// The process has one notify socket, so one watchdog: the stamps, the
// slot each VPI thread took, and the thread that feeds the watchdog.
struct Watchdog {
  std::unique_ptr<AliveStamps> stamps;
  std::atomic<size_t> nextSlot{0};
  int64_t limitUs = 0;
  int64_t intervalUs = 0;
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  std::thread feeder;

  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = true;
    }
    wake.notify_all();
    if (feeder.joinable()) feeder.join();
  }
};

Watchdog g_watchdog;
thread_local size_t t_slot = SIZE_MAX;

void Feed() {
  std::unique_lock<std::mutex> lock(g_watchdog.mutex);
  const auto half = std::chrono::microseconds(g_watchdog.intervalUs / 2);
  while (!g_watchdog.wake.wait_for(lock, half, [] { return g_watchdog.stop; })) {
    if (g_watchdog.stamps->AllFresh(NowUs(), g_watchdog.limitUs)) sd_notify(0, "WATCHDOG=1");
  }
}

}  // namespace

AliveStamps::AliveStamps(size_t slots, int64_t nowUs) : stamps_(slots) {
  for (auto& s : stamps_) s.store(nowUs, std::memory_order_relaxed);
}

void AliveStamps::Stamp(size_t slot, int64_t nowUs) {
  if (slot < stamps_.size()) stamps_[slot].store(nowUs, std::memory_order_relaxed);
}

bool AliveStamps::AllFresh(int64_t nowUs, int64_t limitUs) const {
  for (const auto& s : stamps_) {
    if (nowUs - s.load(std::memory_order_relaxed) > limitUs) return false;
  }
  return true;
}

void ServiceStart(size_t workers, int64_t quietUs) {
  uint64_t intervalUs = 0;
  g_watchdog.stamps = std::make_unique<AliveStamps>(workers, NowUs());
  if (sd_watchdog_enabled(0, &intervalUs) <= 0 || intervalUs == 0) return;
  g_watchdog.intervalUs = static_cast<int64_t>(intervalUs);
  g_watchdog.limitUs = quietUs + g_watchdog.intervalUs;
  g_watchdog.feeder = std::thread(Feed);
}

void ServiceReady(const std::string& status) {
  sd_notify(0, ("READY=1\nSTATUS=" + status).c_str());
}

void ServiceWorkerAlive() {
  if (!g_watchdog.stamps) return;
  if (t_slot == SIZE_MAX) t_slot = g_watchdog.nextSlot.fetch_add(1);
  g_watchdog.stamps->Stamp(t_slot, NowUs());
}

void ServiceStopping() {
  sd_notify(0, "STOPPING=1");
  {
    std::lock_guard<std::mutex> lock(g_watchdog.mutex);
    g_watchdog.stop = true;
  }
  g_watchdog.wake.notify_all();
  if (g_watchdog.feeder.joinable()) g_watchdog.feeder.join();
}

}  // namespace mqttgw
