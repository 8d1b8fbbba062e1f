// The controller's pace (--scan-ms): a real controller takes up Fetch/Write
// requests between its program cycles, so an answer leaves at the end of the
// cycle in which its request arrived. Cycles of `scanMs` run from the
// program's start.
#pragma once

#include <cstdint>

namespace s5sim {

// Milliseconds of a steady clock.
uint64_t SteadyMs();

// The end of the cycle that `nowMs` falls in: the first multiple of
// `scanMs` after `startMs` that is later than `nowMs`. A request arriving
// exactly as a cycle begins waits for that whole cycle. `nowMs` itself when
// `scanMs` is 0 or `nowMs` is before `startMs`.
uint64_t CycleEndMs(uint64_t startMs, uint32_t scanMs, uint64_t nowMs);

// Fixes the start of the first cycle (the program's start); later calls
// change nothing.
void StartCycles();

// Sleeps until the end of the cycle `arrivedMs` falls in (nothing when
// `scanMs` is 0 or that end has passed).
void WaitForCycleEnd(uint32_t scanMs, uint64_t arrivedMs);

}  // namespace s5sim
