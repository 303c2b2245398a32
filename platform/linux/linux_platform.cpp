// The one place that chooses the Linux implementation of each service: the
// Wayland backend in a Wayland session (WAYLAND_DISPLAY set), X11 otherwise.
// A Wayland session's DISPLAY names Xwayland, which shows only X clients, so
// DISPLAY does not decide.
#include <cstdlib>

#include "platform/ffmpeg/ffmpeg_media_writer.h"
#include "platform/linux/linux_system_info.h"
#include "platform/platform.h"
#include "platform/wayland/restore_token_store.h"
#include "platform/wayland/stream_cursor_feed.h"
#include "platform/wayland/wayland_capture_access.h"
#include "platform/wayland/wayland_cursor_service.h"
#include "platform/wayland/wayland_display_service.h"
#include "platform/wayland/wayland_pointer_service.h"
#include "platform/wayland/wayland_screen_capture_service.h"
#include "platform/x11/x11_capture_access.h"
#include "platform/x11/x11_cursor_service.h"
#include "platform/x11/x11_display_service.h"
#include "platform/x11/x11_pointer_service.h"
#include "platform/x11/x11_screen_capture_service.h"

namespace vireo {
namespace {

bool waylandSession() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  return display && *display;
}

Platform x11Platform() {
  Platform p;
  p.displays = std::make_shared<X11DisplayService>();
  p.pointer = std::make_shared<X11PointerService>();
  p.system = std::make_shared<LinuxSystemInfo>(
      LinuxSystemInfo::CaptureAccess{x11::captureAllowed, x11::captureBackendAvailable});
  p.cursors = std::make_shared<X11CursorService>();
  p.media = std::make_shared<FfmpegMediaService>();
  p.screenCapture = std::make_shared<X11ScreenCaptureService>();
  return p;
}

Platform waylandPlatform() {
  Platform p;
  auto displays = std::make_shared<WaylandDisplayService>();
  p.displays = displays;
  const std::filesystem::path tokens = RestoreTokenStore::defaultPath();
  p.system = std::make_shared<LinuxSystemInfo>(LinuxSystemInfo::CaptureAccess{
      [displays, tokens] { return wayland::captureAllowed(*displays, tokens); }, wayland::captureBackendAvailable,
      /*startAsksUser=*/true});
  // The running stream's cursor metadata is the only pointer and cursor
  // source on Wayland: the capture writes it, the pointer and cursor read it.
  auto feed = std::make_shared<StreamCursorFeed>();
  p.pointer = std::make_shared<WaylandPointerService>(
      feed, [displays] { return displays->displayBounds(displays->mainDisplayId()).height; });
  p.cursors = std::make_shared<WaylandCursorService>(feed);
  p.media = std::make_shared<FfmpegMediaService>();
  p.screenCapture = std::make_shared<WaylandScreenCaptureService>(displays, feed, tokens);
  return p;
}

}  // namespace

Platform& defaultPlatform() {
  static Platform platform = waylandSession() ? waylandPlatform() : x11Platform();
  return platform;
}

}  // namespace vireo
