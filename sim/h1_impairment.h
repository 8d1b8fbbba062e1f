// Fault injection for the simulator's H1 frames, one direction at a time:
// drop a share of them, send some twice, let some be overtaken by the next
// frame, delay all of them. Decisions come from a seeded generator, so a
// run can be repeated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <random>
#include <vector>

namespace s5sim {

struct Impairment {
  uint32_t dropPercent = 0;
  uint32_t duplicatePercent = 0;
  uint32_t reorderPercent = 0;
  uint32_t delayMs = 0;
  bool any() const { return dropPercent || duplicatePercent || reorderPercent || delayMs; }
};

class ImpairedPath {
 public:
  // A frame held back for reordering goes on its own after this long.
  static constexpr uint64_t kHoldMs = 30;

  ImpairedPath(const Impairment& config, uint32_t seed) : config_(config), rng_(seed) {}
  // A frame enters the path at `now`.
  void Add(const uint8_t* frame, size_t length, uint64_t now);
  // Frames that leave the path by `now`, in order.
  void Due(uint64_t now, std::vector<std::vector<uint8_t>>* out);
  // When the next frame leaves (UINT64_MAX: none waiting).
  uint64_t NextDue() const;

 private:
  struct Timed {
    uint64_t at;
    std::vector<uint8_t> frame;
  };
  bool Chance(uint32_t percent) { return percent != 0 && rng_() % 100 < percent; }

  Impairment config_;
  std::mt19937 rng_;
  std::deque<Timed> queue_;
  bool holding_ = false;
  uint64_t heldSince_ = 0;
  std::vector<uint8_t> held_;
};

}  // namespace s5sim
