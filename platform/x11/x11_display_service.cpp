/*
 * Turns the X server's monitor layout into display ids, rectangles and refresh rates. The layout
 * is read again for each question and not kept, so a change shows at the next call, at the price
 * of round trips to the server. The functions in x11 work on the connection or list they are
 * given, so a thread with its own connection can use them; the service methods go through the
 * shared connection instead. The main monitor is the common reference: its root origin is what
 * global coordinates are measured from.
 */
#include "platform/x11/x11_display_service.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <memory>

#include "platform/x11/x11_connection.h"

namespace vireo {
namespace x11 {

// An empty result and an empty list differ: the first means no connection, no RandR 1.5 or a
// failed request, the second that the server answered with no active monitors.
std::optional<std::vector<Monitor>> readMonitors(Display* dpy) {
  if (!dpy) return std::nullopt;
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  if (!XRRQueryExtension(dpy, &eventBase, &errorBase) || !XRRQueryVersion(dpy, &major, &minor) ||
      (major == 1 && minor < 5)) {
    return std::nullopt;
  }
  int count = 0;
  // True asks for active monitors only. The array belongs to Xlib's caller and has to be released
  // with XRRFreeMonitors, which the guard below does on each way out.
  XRRMonitorInfo* info = XRRGetMonitors(dpy, DefaultRootWindow(dpy), True, &count);
  if (!info) return std::nullopt;
  std::unique_ptr<XRRMonitorInfo, decltype(&XRRFreeMonitors)> guard(info, XRRFreeMonitors);
  std::vector<Monitor> monitors;
  for (int i = 0; i < count; ++i) {
    Monitor m;
    // An atom fits in 32 bits, so the cast loses nothing.
    m.id = static_cast<uint32_t>(info[i].name);
    m.primary = info[i].primary;
    m.root = Rect{double(info[i].x), double(info[i].y), double(info[i].width), double(info[i].height)};
    m.firstOutput = info[i].noutput > 0 ? info[i].outputs[0] : 0;
    monitors.push_back(m);
  }
  return monitors;
}

// The pointer refers into the given vector, so it is good only while that vector lives and is not
// changed.
const Monitor* mainMonitor(const std::vector<Monitor>& monitors) {
  for (const auto& m : monitors) {
    if (m.primary) return &m;
  }
  return monitors.empty() ? nullptr : &monitors.front();
}

// The list must not be empty, because the main monitor is used without a test; passing a monitor
// taken from the same list ensures that. With the main monitor at root (1920, 0), one at root (0,
// 0) gets the global origin (-1920, 0).
Rect globalFrame(const std::vector<Monitor>& monitors, const Monitor& monitor) {
  const Monitor* main = mainMonitor(monitors);
  return Rect{monitor.root.x - main->root.x, monitor.root.y - main->root.y, monitor.root.width,
              monitor.root.height};
}

}  // namespace x11

namespace {

using x11::Monitor;
using x11::mainMonitor;

std::optional<std::vector<Monitor>> readMonitors() { return x11::readMonitors(x11::sharedDisplay()); }

// Follows output to CRTC to mode and works the rate out from the mode's timing. Returns 0 when a
// link is absent, as for an output that is switched off.
double outputRefreshHz(RROutput output) {
  Display* dpy = x11::sharedDisplay();
  if (!dpy || !output) return 0;
  // The Current variant returns what the server already knows and does not make it probe the
  // hardware for changes.
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, DefaultRootWindow(dpy));
  if (!res) return 0;
  std::unique_ptr<XRRScreenResources, decltype(&XRRFreeScreenResources)> resGuard(
      res, XRRFreeScreenResources);
  XRROutputInfo* out = XRRGetOutputInfo(dpy, res, output);
  if (!out) return 0;
  std::unique_ptr<XRROutputInfo, decltype(&XRRFreeOutputInfo)> outGuard(out, XRRFreeOutputInfo);
  if (!out->crtc) return 0;
  XRRCrtcInfo* crtc = XRRGetCrtcInfo(dpy, res, out->crtc);
  if (!crtc) return 0;
  std::unique_ptr<XRRCrtcInfo, decltype(&XRRFreeCrtcInfo)> crtcGuard(crtc, XRRFreeCrtcInfo);
  for (int i = 0; i < res->nmode; ++i) {
    const XRRModeInfo& mode = res->modes[i];
    if (mode.id != crtc->mode) continue;
    double lines = mode.vTotal;
    if (mode.modeFlags & RR_DoubleScan) lines *= 2;
    if (mode.modeFlags & RR_Interlace) lines /= 2;
    if (mode.hTotal == 0 || lines <= 0) return 0;
    // Pixel clock divided by the pixels of a whole scan, blanking included: 148500000 / (2200 *
    // 1125) = 60 Hz. The same timing interlaced halves the lines and so gives 120, the field rate.
    return double(mode.dotClock) / (double(mode.hTotal) * lines);
  }
  return 0;
}

}  // namespace

std::optional<Rect> mainMonitorRootRect() {
  Display* dpy = x11::sharedDisplay();
  if (!dpy) return std::nullopt;
  if (auto monitors = readMonitors()) {
    if (const Monitor* main = mainMonitor(*monitors)) return main->root;
  }
  // Reached when the monitors can't be read or the list is empty; the whole screen then stands in
  // as the main display, with its origin at 0, 0.
  const int screen = DefaultScreen(dpy);
  return Rect{0, 0, double(DisplayWidth(dpy, screen)), double(DisplayHeight(dpy, screen))};
}

std::optional<std::vector<uint32_t>> X11DisplayService::activeDisplayList() {
  auto monitors = readMonitors();
  if (!monitors) return std::nullopt;
  std::vector<uint32_t> ids;
  for (const auto& m : *monitors) ids.push_back(m.id);
  return ids;
}

bool X11DisplayService::answers(std::chrono::milliseconds limit) { return x11::serverAnswersWithin(limit); }

// 0 stands for no display; it can't collide with an id, as no atom has the value 0.
uint32_t X11DisplayService::mainDisplayId() {
  auto monitors = readMonitors();
  if (!monitors) return 0;
  const Monitor* main = mainMonitor(*monitors);
  return main ? main->id : 0;
}

// An id that is no longer in the layout gives an empty rectangle, the same as a layout that can't
// be read.
Rect X11DisplayService::displayBounds(uint32_t id) {
  auto monitors = readMonitors();
  if (!monitors) return {};
  for (const auto& m : *monitors) {
    if (m.id == id) return x11::globalFrame(*monitors, m);
  }
  return {};
}

std::vector<DisplayService::Screen> X11DisplayService::screens() {
  // X11 has no backing scale: every monitor is a screen of scale 1 with no
  // maximum frame rate of its own, so the mode's refresh rate decides.
  std::vector<Screen> result;
  if (auto monitors = readMonitors()) {
    for (const auto& m : *monitors) result.push_back(Screen{m.id, 1.0, 0});
  }
  return result;
}

std::optional<DisplayService::Mode> X11DisplayService::displayMode(uint32_t id) {
  auto monitors = readMonitors();
  if (!monitors) return std::nullopt;
  for (const auto& m : *monitors) {
    if (m.id == id) return Mode{m.root.width, m.root.width, outputRefreshHz(m.firstOutput)};
  }
  return std::nullopt;
}

}  // namespace vireo
