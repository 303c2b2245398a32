/*
 * Remembers the last buffer number and the time of the last whole frame to judge how far damage
 * can be relied on.
 */
#include "platform/wayland/damage_trust.h"

#include <utility>

namespace vireo {

bool BufferSequence::follows(std::optional<uint64_t> seq) {
  if (!seq) return true;
  const std::optional<uint64_t> previous = std::exchange(last_, seq);
  return !previous || *seq == *previous + 1 || *seq == *previous;
}

bool WholeRefreshPacer::due(double now) const {
  return owed_ && (!lastWhole_ || now - *lastWhole_ >= kInterval);
}

void WholeRefreshPacer::handedOnWhole(double now) {
  lastWhole_ = now;
  owed_ = false;
}

void WholeRefreshPacer::handedOnTrustingDamage(double now) {
  // With no whole frame yet, the interval starts here; otherwise the next frame would be due at
  // once.
  if (!lastWhole_) lastWhole_ = now;
  owed_ = true;
}

}  // namespace vireo
