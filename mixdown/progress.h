// The mix's progress record, shared between a running mix and a watchdog.
#pragma once

#include <mutex>

#include "platform/clock.h"

namespace vireo::Mixdown {

class Progress {
 public:
  // `last` starts at the moment of creation.
  Progress() : last(hostTimeNow()) {}

  // Called by the mix after every buffer either track appended.
  void markNow() {
    std::lock_guard<std::mutex> guard(lock);
    last = hostTimeNow();
  }
  // Seconds since the last progress, for a stall watchdog.
  double idleSeconds() const {
    std::lock_guard<std::mutex> guard(lock);
    return hostTimeNow() - last;
  }

  mutable std::mutex lock;
  // Seconds on the monotonic host clock, so a change of the wall clock can't
  // look like a stall.
  double last;
};

}  // namespace vireo::Mixdown
