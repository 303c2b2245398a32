// The one place that chooses the Linux implementation of each service.
#include "platform/ffmpeg/ffmpeg_media_writer.h"
#include "platform/linux/linux_system_info.h"
#include "platform/platform.h"
#include "platform/x11/x11_cursor_service.h"
#include "platform/x11/x11_display_service.h"
#include "platform/x11/x11_pointer_service.h"
#include "platform/x11/x11_screen_capture_service.h"
#include "platform/wayland/stream_cursor_feed.h"
#include "platform/wayland/wayland_display_service.h"
#include "platform/wayland/wayland_cursor_service.h"
#include "platform/wayland/wayland_pointer_service.h"
#include "platform/wayland/wayland_screen_capture_service.h"

#include <cstdlib>

namespace vireo {

Platform& defaultPlatform() {
  static Platform platform = [] {
    Platform p;
    p.displays = std::make_shared<X11DisplayService>();
    p.pointer = std::make_shared<X11PointerService>();
    p.system = std::make_shared<LinuxSystemInfo>();
    p.cursors = std::make_shared<X11CursorService>();
    p.media = std::make_shared<FfmpegMediaService>();
    p.screenCapture = std::make_shared<X11ScreenCaptureService>();
    if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); wayland && *wayland) {
      auto feed = std::make_shared<StreamCursorFeed>();
      p.displays = std::make_shared<WaylandDisplayService>();
      std::shared_ptr<DisplayService> displays = p.displays;
      p.pointer = std::make_shared<WaylandPointerService>(
          feed, [displays] { return displays->displayBounds(displays->mainDisplayId()).height; });
      p.cursors = std::make_shared<WaylandCursorService>(feed);
      p.screenCapture = std::make_shared<WaylandScreenCaptureService>(displays, feed);
    }
    return p;
  }();
  return platform;
}

}  // namespace vireo
