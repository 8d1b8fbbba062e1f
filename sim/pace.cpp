#include "pace.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace s5sim {

namespace {

std::atomic<uint64_t> g_startMs{0};
std::atomic<bool> g_started{false};

}  // namespace

uint64_t SteadyMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

uint64_t CycleEndMs(uint64_t startMs, uint32_t scanMs, uint64_t nowMs) {
  if (scanMs == 0 || nowMs < startMs) return nowMs;
  return startMs + ((nowMs - startMs) / scanMs + 1) * scanMs;
}

void StartCycles() {
  if (!g_started.exchange(true)) g_startMs.store(SteadyMs());
}

void WaitForCycleEnd(uint32_t scanMs, uint64_t arrivedMs) {
  if (scanMs == 0) return;
  StartCycles();
  const uint64_t end = CycleEndMs(g_startMs.load(), scanMs, arrivedMs);
  const uint64_t now = SteadyMs();
  if (end > now) std::this_thread::sleep_for(std::chrono::milliseconds(end - now));
}

}  // namespace s5sim
