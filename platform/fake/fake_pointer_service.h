// A PointerService that stays where the test puts it.
#pragma once

#include <atomic>

#include "platform/pointer_service.h"

namespace vireo {

class FakePointerService : public PointerService {
 public:
  // Knobs.
  Point location;  // bottom-left origin, y up
  bool warpSucceeds = true;
  std::optional<std::string> unavailableReason;

  // Counters (read from any thread: the cursor sampler asks on its own).
  std::atomic<int> locationCalls{0};

  Point mouseLocation() override {
    ++locationCalls;
    return location;
  }
  bool warpPointer(Point global) override { return warpSucceeds; }
  std::optional<std::string> unavailable() const override { return unavailableReason; }
};

}  // namespace vireo
