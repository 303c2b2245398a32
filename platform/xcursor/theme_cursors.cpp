/*
 * Walks a fixed list of rows, asks libXcursor for each row's names in turn and copies the first
 * image found into a CursorObject. A row is left out when no name loads, the image is empty or an
 * earlier row already has the same picture. The result keeps the list's order but can be shorter,
 * so a row's position in it is not fixed.
 */
#include "platform/xcursor/theme_cursors.h"

#include <X11/Xcursor/Xcursor.h>

#include <cstdlib>
#include <memory>

namespace vireo {
namespace {

struct XcursorImageDeleter {
  void operator()(XcursorImage* p) const { XcursorImageDestroy(p); }
};

// Theme names tried in order for each row; the first one found wins.
struct Row {
  const char* id;
  const char* names[2];
};
// Order matters: of two rows with one picture the earlier stays, so resizeLeftRight keeps an arrow
// that columnResize shares.
constexpr Row kStandardRows[] = {
    {"arrow", {"default", "left_ptr"}},
    {"iBeam", {"text", "xterm"}},
    {"pointingHand", {"pointer", "hand2"}},
    {"openHand", {"grab", "openhand"}},
    {"closedHand", {"grabbing", "closedhand"}},
    {"crosshair", {"crosshair", nullptr}},
    {"resizeLeftRight", {"ew-resize", "sb_h_double_arrow"}},
    {"resizeUpDown", {"ns-resize", "sb_v_double_arrow"}},
    {"operationNotAllowed", {"not-allowed", "crossed_circle"}},
    {"contextualMenu", {"context-menu", nullptr}},
    {"dragCopy", {"copy", "dnd-copy"}},
    {"dragLink", {"alias", "dnd-link"}},
    {"disappearingItem", {"pirate", "X_cursor"}},
    {"iBeamVertical", {"vertical-text", nullptr}},
    {"columnResize", {"col-resize", nullptr}},
    {"rowResize", {"row-resize", nullptr}},
    {"zoomIn", {"zoom-in", nullptr}},
    {"zoomOut", {"zoom-out", nullptr}},
};

constexpr int kFallbackCursorSize = 24;

// Width and height count too, since 2 × 8 and 4 × 4 images hold equally many pixels. A different
// hotspot alone keeps two cursors apart.
bool sameImage(const CursorObject& a, const CursorObject& b) {
  return a.pixelsWide == b.pixelsWide && a.pixelsHigh == b.pixelsHigh && a.hotspot == b.hotspot &&
         a.pixels == b.pixels;
}

}  // namespace

int cursorSizeFromEnvironment() {
  if (const char* text = std::getenv("XCURSOR_SIZE")) {
    // atoi gives 0 for text that does not start with a number, so that falls back to 24 like 0 and
    // negatives; "32px" reads as 32.
    const int size = std::atoi(text);
    if (size > 0) return size;
  }
  return kFallbackCursorSize;
}

std::vector<StandardCursor> loadThemeCursors(const char* theme, int size) {
  std::vector<StandardCursor> table;
  for (const Row& row : kStandardRows) {
    std::unique_ptr<XcursorImage, XcursorImageDeleter> image;
    for (const char* name : row.names) {
      if (!name) break;
      image.reset(XcursorLibraryLoadImage(name, theme, size > 0 ? size : kFallbackCursorSize));
      if (image) break;
    }
    if (!image || image->width == 0 || image->height == 0) continue;
    auto cursor = std::make_shared<CursorObject>();
    cursor->serial = newCursorSerial();
    cursor->hotspot = Point{double(image->xhot), double(image->yhot)};
    cursor->size = Size{double(image->width), double(image->height)};
    cursor->pixelsWide = int(image->width);
    cursor->pixelsHigh = int(image->height);
    // Copied because `image` is destroyed at the end of this pass.
    cursor->pixels.assign(image->pixels, image->pixels + size_t(image->width) * image->height);
    // Themes often give two names one picture (a column resize that is the
    // left-right arrow). Such a row is no cursor of its own: the theme lacks it.
    bool duplicate = false;
    for (const auto& earlier : table) duplicate = duplicate || sameImage(*earlier.cursor, *cursor);
    if (duplicate) continue;
    table.push_back(StandardCursor{row.id, std::move(cursor)});
  }
  return table;
}

}  // namespace vireo
