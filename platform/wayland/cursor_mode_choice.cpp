#include "platform/wayland/cursor_mode_choice.h"

namespace vireo {

CursorModeChoice chooseCursorMode(uint32_t available, bool showCursor) {
  const bool embedded = available & kPortalCursorEmbedded;
  const bool metadata = available & kPortalCursorMetadata;
  const bool hidden = available & kPortalCursorHidden;
  CursorModeChoice choice;
  // Drawn in on request; otherwise metadata keeps the cursor out of the
  // picture and says where it is; otherwise hidden. A portal that offers
  // only the drawn-in cursor gets that (any other mode ends its session).
  if (embedded && (showCursor || (!metadata && !hidden))) {
    choice.mode = kPortalCursorEmbedded;
    choice.delivery.inVideo = true;
  } else if (metadata) {
    choice.mode = kPortalCursorMetadata;
  } else {
    choice.mode = kPortalCursorHidden;
  }
  if (choice.mode != kPortalCursorMetadata) {
    choice.delivery.logUnavailable =
        metadata ? "with the cursor drawn into the picture (debugShowCursor) the desktop does not tell where it is"
                 : "this desktop's ScreenCast portal does not tell where the pointer is apart from the picture";
  }
  return choice;
}

}  // namespace vireo
