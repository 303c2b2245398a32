#include "platform/x11/x11_cursor_service.h"

#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <cstdlib>
#include <memory>

#include "platform/clock.h"
#include "platform/x11/x11_connection.h"

namespace vireo {
namespace {

struct XFreeDeleter {
  void operator()(void* p) const { XFree(p); }
};
struct XcursorImageDeleter {
  void operator()(XcursorImage* p) const { XcursorImageDestroy(p); }
};

// Theme names tried in order for each row; the first one found wins.
struct Row {
  const char* id;
  const char* names[2];
};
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
constexpr double kReadInterval = 0.05;  // seconds

int sizeFromEnvironment() {
  if (const char* text = std::getenv("XCURSOR_SIZE")) {
    const int size = std::atoi(text);
    if (size > 0) return size;
  }
  return kFallbackCursorSize;
}

bool sameImage(const CursorObject& a, const CursorObject& b) {
  return a.pixelsWide == b.pixelsWide && a.pixelsHigh == b.pixelsHigh && a.hotspot == b.hotspot &&
         a.pixels == b.pixels;
}

}  // namespace

CursorRef X11CursorService::currentCursor() {
  Display* dpy = x11::sharedDisplay();
  if (!dpy) return nullptr;
  if (!ready_) {
    ready_ = true;
    int errorBase = 0, major = 2, minor = 0;
    available_ = XFixesQueryExtension(dpy, &eventBase_, &errorBase) &&
                 XFixesQueryVersion(dpy, &major, &minor);
    if (!available_) return nullptr;
    // Change notices let a resting cursor be answered without a round trip.
    XFixesSelectCursorInput(dpy, DefaultRootWindow(dpy), XFixesDisplayCursorNotifyMask);
    stale_ = true;
  }
  if (!available_) return nullptr;

  // Change notices come in with the reply to any request on the shared
  // connection (the sampler queries the pointer just before), so the socket
  // itself is read only when something is queued or now and then; a resting
  // cursor then costs no system call.
  const double now = hostTimeNow();
  if (XEventsQueued(dpy, QueuedAlready) > 0 || now - lastRead_ >= kReadInterval) {
    lastRead_ = now;
    XEvent event;
    while (XCheckTypedEvent(dpy, eventBase_ + XFixesCursorNotify, &event)) stale_ = true;
  }
  if (!stale_) return current_;

  std::unique_ptr<XFixesCursorImage, XFreeDeleter> image(XFixesGetCursorImage(dpy));
  if (!image) return nullptr;
  auto cursor = std::make_shared<CursorObject>();
  cursor->serial = image->cursor_serial;
  cursor->hotspot = Point{double(image->xhot), double(image->yhot)};
  cursor->size = Size{double(image->width), double(image->height)};
  cursor->pixelsWide = image->width;
  cursor->pixelsHigh = image->height;
  const size_t count = size_t(image->width) * size_t(image->height);
  cursor->pixels.resize(count);
  // The reply holds one unsigned long per pixel (8 bytes on 64-bit systems)
  // with the ARGB value in its low 32 bits.
  for (size_t i = 0; i < count; ++i) cursor->pixels[i] = uint32_t(image->pixels[i]);
  current_ = std::move(cursor);
  stale_ = false;
  return current_;
}

std::vector<StandardCursor> X11CursorService::standardCursors() {
  Display* dpy = x11::sharedDisplay();
  // Without a theme setting libXcursor falls back to the system's "default"
  // theme by itself. Without a server the table still comes from the files.
  const char* theme = dpy ? XcursorGetTheme(dpy) : std::getenv("XCURSOR_THEME");
  const int size = dpy ? XcursorGetDefaultSize(dpy) : sizeFromEnvironment();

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
