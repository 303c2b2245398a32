// The platform services the logic uses, chosen once by defaultPlatform().
// Tests build a Platform from the fakes in platform/fake/ instead.
#pragma once

#include <memory>

#include "platform/cursor_service.h"
#include "platform/display_service.h"
#include "platform/media_writer.h"
#include "platform/pointer_service.h"
#include "platform/screen_capture_service.h"
#include "platform/system_info.h"

namespace vireo {

struct Platform {
  std::shared_ptr<DisplayService> displays;
  std::shared_ptr<PointerService> pointer;
  std::shared_ptr<SystemInfo> system;
  std::shared_ptr<CursorService> cursors;
  std::shared_ptr<MediaService> media;
  std::shared_ptr<ScreenCaptureService> screenCapture;
};

// The Linux implementation (X11 or Wayland, PulseAudio, FFmpeg), chosen
// once on first use.
Platform& defaultPlatform();

}  // namespace vireo
