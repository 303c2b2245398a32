/*
 * Answers cursor queries from the stream feed's latest snapshot and from the theme files the
 * environment names.
 */
#include "platform/wayland/wayland_cursor_service.h"

#include <cstdlib>

#include "platform/xcursor/theme_cursors.h"

namespace vireo {

CursorRef WaylandCursorService::currentCursor() { return feed_->snapshot().cursor; }

std::vector<StandardCursor> WaylandCursorService::standardCursors() {
  // An empty XCURSOR_THEME counts as unset.
  const char* theme = std::getenv("XCURSOR_THEME");
  return loadThemeCursors(theme && *theme ? theme : nullptr, cursorSizeFromEnvironment());
}

}  // namespace vireo
