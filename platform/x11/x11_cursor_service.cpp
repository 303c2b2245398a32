#include "platform/x11/x11_cursor_service.h"

#include <X11/Xcursor/Xcursor.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <cstdlib>
#include <memory>

#include "platform/clock.h"
#include "platform/x11/x11_connection.h"
#include "platform/xcursor/theme_cursors.h"

namespace vireo {
namespace {

struct XFreeDeleter {
  void operator()(void* p) const { XFree(p); }
};

constexpr double kReadInterval = 0.05;  // seconds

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
  const int size = dpy ? XcursorGetDefaultSize(dpy) : cursorSizeFromEnvironment();
  return loadThemeCursors(theme, size);
}

}  // namespace vireo
