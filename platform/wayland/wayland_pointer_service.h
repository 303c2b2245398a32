// The pointer on Wayland: its position as the running screen-cast stream
// last showed it (Wayland offers no global pointer query), and no warping
// (no interface moves the pointer outside a remote-desktop session).
// Any thread; never blocks.
#pragma once

#include <functional>
#include <memory>

#include "platform/pointer_service.h"
#include "platform/wayland/stream_cursor_feed.h"

namespace vireo {

class WaylandPointerService : public PointerService {
 public:
  // `mainHeight` gives the main display's height in points.
  WaylandPointerService(std::shared_ptr<StreamCursorFeed> feed, std::function<double()> mainHeight);
  // The last position the stream showed; the main display's bottom-left
  // corner while no stream has shown one.
  Point mouseLocation() override;
  // Always false.
  bool warpPointer(Point global) override;
  // Outside a recording there is no position to give.
  std::optional<std::string> unavailable() const override;

 private:
  std::shared_ptr<StreamCursorFeed> feed_;
  std::function<double()> mainHeight_;
};

}  // namespace vireo
