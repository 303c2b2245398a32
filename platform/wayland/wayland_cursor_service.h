// Cursors on Wayland: the cursor the running screen-cast stream shows (its
// metadata bitmap; the same pixels keep one serial), and the standard table
// from the cursor theme's files, as Wayland desktops hand XCURSOR_THEME and
// XCURSOR_SIZE to their clients. Any thread; never blocks.
#pragma once

#include <memory>

#include "platform/cursor_service.h"
#include "platform/wayland/stream_cursor_feed.h"

namespace vireo {

class WaylandCursorService : public CursorService {
 public:
  explicit WaylandCursorService(std::shared_ptr<StreamCursorFeed> feed) : feed_(std::move(feed)) {}
  // Nullptr while no stream shows a cursor (none running, pointer elsewhere).
  CursorRef currentCursor() override;
  std::vector<StandardCursor> standardCursors() override;

 private:
  std::shared_ptr<StreamCursorFeed> feed_;
};

}  // namespace vireo
