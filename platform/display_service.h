// The display queries: which displays are active, their bounds in global
// display space (points, top-left of the main display, y down), their screen
// (scale, maximum frame rate) and current mode. Called on the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/geometry.h"

namespace vireo {

class DisplayService {
 public:
  struct Screen {
    uint32_t displayNumber = 0;
    double backingScale = 1.0;
    int maximumFramesPerSecond = 0;  // 0 when the system gives none
  };
  struct Mode {
    double width = 0;       // points
    double pixelWidth = 0;  // pixels
    double refreshHz = 0;   // may be 0
  };

  virtual ~DisplayService() = default;
  // False only when the display server took longer than `limit` to answer a
  // round trip (a stopped or hung server); the queries below would wait on
  // it without a bound. A server that cannot be reached at all answers true:
  // the queries then fail at once and say so themselves.
  virtual bool answers(std::chrono::milliseconds limit) {
    (void)limit;
    return true;
  }
  // Nothing when the system query fails.
  virtual std::optional<std::vector<uint32_t>> activeDisplayList() = 0;
  virtual uint32_t mainDisplayId() = 0;
  virtual Rect displayBounds(uint32_t id) = 0;
  virtual std::vector<Screen> screens() = 0;
  virtual std::optional<Mode> displayMode(uint32_t id) = 0;
};

}  // namespace vireo
