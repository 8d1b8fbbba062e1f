#include "h1_impairment.h"

namespace s5sim {

void ImpairedPath::Add(const uint8_t* frame, size_t length, uint64_t now) {
  if (Chance(config_.dropPercent)) return;
  std::vector<uint8_t> f(frame, frame + length);
  const uint64_t at = now + config_.delayMs;
  if (Chance(config_.duplicatePercent)) queue_.push_back({at, f});
  if (!holding_ && Chance(config_.reorderPercent)) {
    holding_ = true;
    heldSince_ = now;
    held_ = std::move(f);
    return;
  }
  queue_.push_back({at, std::move(f)});
  if (holding_) {
    // The held frame follows the one that overtook it.
    queue_.push_back({at, std::move(held_)});
    holding_ = false;
  }
}

void ImpairedPath::Due(uint64_t now, std::vector<std::vector<uint8_t>>* out) {
  if (holding_ && now >= heldSince_ + kHoldMs) {
    queue_.push_back({heldSince_ + config_.delayMs, std::move(held_)});
    holding_ = false;
  }
  while (!queue_.empty() && queue_.front().at <= now) {
    out->push_back(std::move(queue_.front().frame));
    queue_.pop_front();
  }
}

uint64_t ImpairedPath::NextDue() const {
  uint64_t next = UINT64_MAX;
  if (!queue_.empty()) next = queue_.front().at;
  if (holding_ && heldSince_ + kHoldMs < next) next = heldSince_ + kHoldMs;
  return next;
}

}  // namespace s5sim
