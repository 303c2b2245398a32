/*
 * Lists what can be recorded, checks a window id given by the user and makes the stream for a
 * request. Listing runs on a thread and connection of its own and answers through a completion,
 * whereas the window lookup runs on the caller's thread over the shared connection. Both report
 * positions relative to the main display's origin.
 */
#include "platform/x11/x11_screen_capture_service.h"

#include <X11/Xlib.h>

#include <atomic>
#include <thread>

#include "platform/x11/x11_capture_stream.h"
#include "platform/x11/x11_connection.h"
#include "platform/x11/x11_display_service.h"
#include "platform/x11/x11_window_capture_stream.h"
#include "platform/x11/x11_windows.h"

namespace vireo {
namespace {

CaptureError noServerError() { return {"can't connect to the X server", kCaptureNoServer}; }

// Fills content as it goes and returns an error only when the monitors can't be read.
std::optional<CaptureError> listContent(Display* dpy, ShareableContent& content) {
  auto monitors = x11::readMonitors(dpy);
  if (!monitors) return CaptureError{"the X server has no RandR 1.5 monitors", kCaptureNoServer};
  for (const auto& m : *monitors) content.displays.push_back(CaptureDisplay{m.id, x11::globalFrame(*monitors, m)});
  const Atom wmState = XInternAtom(dpy, "WM_STATE", False);
  for (Window top : x11::topLevelWindows(dpy)) {
    // A window may vanish while it is looked at; its errors are ignored.
    const Window client = x11::findClient(dpy, top, wmState);
    // A framed window is listed under two ids, the client's first and then the frame's. When no
    // separate client is found, the top-level window is listed once.
    if (client && client != top) content.windows.push_back(CaptureWindow{uint32_t(client)});
    content.windows.push_back(CaptureWindow{uint32_t(top)});
  }
  return std::nullopt;
}

}  // namespace

X11ScreenCaptureService::X11ScreenCaptureService(AudioSourceFactory audioSources)
    : audioSources_(std::move(audioSources)) {}

// The completion is called exactly once, on the detached thread, with either the content or an
// error and never both.
void X11ScreenCaptureService::getShareableContent(
    std::function<void(std::optional<ShareableContent>, std::optional<CaptureError>)> completion) {
  std::thread([completion = std::move(completion)] {
    std::atomic<bool> broken{false};
    ShareableContent content;
    std::optional<CaptureError> error;
    {
      // The callback refers to broken, so the connection sits in an inner block and is closed
      // before that flag goes away and before the completion runs.
      auto dpy = x11::openDisplay([&broken] { broken = true; });
      if (!dpy) {
        error = noServerError();
      } else {
        error = listContent(dpy.get(), content);
        // A connection lost midway may leave a partial list, so this error replaces whatever
        // listContent returned.
        if (broken) error = CaptureError{"the connection to the X server was lost", kCaptureConnectionLost};
      }
    }
    if (error) {
      completion(std::nullopt, error);
    } else {
      completion(std::move(content), std::nullopt);
    }
  }).detach();
}

std::shared_ptr<CaptureStream> X11ScreenCaptureService::createStream(const ContentFilter& filter,
                                                                    const StreamConfiguration& configuration,
                                                                    std::weak_ptr<StreamDelegate> delegate) {
  // A window id decides alone: the content filter is then not passed on. The audio factory is
  // copied, as the service may make several streams.
  if (configuration.windowId) return createX11WindowCaptureStream(configuration, std::move(delegate), audioSources_);
  return createX11CaptureStream(filter, configuration, std::move(delegate), audioSources_);
}

WindowLookup X11ScreenCaptureService::lookUpWindow(std::optional<uint32_t> id) {
  if (!id) return {std::nullopt, "window \"pick\" needs a Wayland desktop's dialog; on X11 give the window's id", true};
  const std::string name = "window " + std::to_string(*id);
  Display* dpy = x11::sharedDisplay();
  if (!dpy) return {std::nullopt, "can't connect to the X server"};
  x11::ErrorTrap trap(dpy);
  // The id may name a frame, so it is swapped for the window to record before anything is
  // measured; the target returned carries that window's id.
  const Window client = x11::contentWindow(dpy, Window(*id));
  XWindowAttributes attributes{};
  Window child = 0;
  int x = 0, y = 0;
  const bool read = XGetWindowAttributes(dpy, client, &attributes) &&
                    XTranslateCoordinates(dpy, client, DefaultRootWindow(dpy), 0, 0, &x, &y, &child);
  // IsViewable needs the window and all its ancestors mapped, so a client inside an unmapped frame
  // is refused. The root window is viewable as well and has to be ruled out by itself.
  if (trap.failed() || !read || attributes.map_state != IsViewable || client == DefaultRootWindow(dpy)) {
    return {std::nullopt, name + " is not a mapped window"};
  }
  // Root coordinates become global ones: with the main display at (1920, 0), a window at root
  // (2000, 100) is reported at (80, 100).
  const Rect main = mainMonitorRootRect().value_or(Rect{});
  return {WindowTarget{uint32_t(client), Rect{x - main.x, y - main.y, double(attributes.width),
                                              double(attributes.height)}},
          {}};
}

}  // namespace vireo
