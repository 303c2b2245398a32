#include "platform/x11/x11_pointer_service.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cmath>

#include "platform/clock.h"
#include "platform/x11/x11_connection.h"
#include "platform/x11/x11_display_service.h"

namespace vireo {
namespace {

constexpr double kMainRectMaxAge = 1.0;  // seconds

}  // namespace

std::optional<Rect> X11PointerService::mainRect() {
  Display* dpy = x11::sharedDisplay();
  if (!dpy) return std::nullopt;
  if (!watching_) {
    watching_ = true;
    int errorBase = 0;
    if (XRRQueryExtension(dpy, &randrEventBase_, &errorBase)) {
      XRRSelectInput(dpy, DefaultRootWindow(dpy), RRScreenChangeNotifyMask);
    }
  }
  bool changed = false;
  // Notices arrive with the replies to earlier requests; look at the queue
  // only when something is already in it, so a resting pointer costs nothing.
  if (randrEventBase_ && XEventsQueued(dpy, QueuedAlready) > 0) {
    XEvent event;
    while (XCheckTypedEvent(dpy, randrEventBase_ + RRScreenChangeNotify, &event)) changed = true;
  }
  const double now = hostTimeNow();
  if (changed || !mainRect_ || now - mainRectAt_ > kMainRectMaxAge) {
    mainRect_ = mainMonitorRootRect();
    mainRectAt_ = now;
  }
  return mainRect_;
}

Point X11PointerService::mouseLocation() {
  Display* dpy = x11::sharedDisplay();
  auto main = mainRect();
  if (!dpy || !main) return {};
  Window root = 0, child = 0;
  int rootX = 0, rootY = 0, winX = 0, winY = 0;
  unsigned int mask = 0;
  XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rootX, &rootY, &winX, &winY, &mask);
  // Bottom-left origin of the main display, y up.
  return Point{rootX - main->x, main->height - (rootY - main->y)};
}

bool X11PointerService::warpPointer(Point global) {
  Display* dpy = x11::sharedDisplay();
  auto main = mainMonitorRootRect();
  if (!dpy || !main) return false;
  if (!std::isfinite(global.x) || !std::isfinite(global.y)) return false;
  const double rx = std::round(global.x + main->x);
  const double ry = std::round(global.y + main->y);
  if (std::fabs(rx) > 32767 || std::fabs(ry) > 32767) return false;  // X coordinates are 16-bit
  x11::ErrorTrap trap(dpy);
  XWarpPointer(dpy, None, DefaultRootWindow(dpy), 0, 0, 0, 0, int(rx), int(ry));
  return !trap.failed();
}

}  // namespace vireo
