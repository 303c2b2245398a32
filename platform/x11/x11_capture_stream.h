// One X11 capture stream: grabs its area with MIT-SHM on a thread and
// connection of its own when XDamage reports a change, only the rows that
// changed (and the whole area once a second regardless), logs where each
// frame changed for the encoder (platform/frame_damage.h), leaves excluded
// windows out (x11_window_exclusion.h), draws the cursor in only when asked,
// and delivers PulseAudio buffers for system audio and the microphone.
#pragma once

#include <memory>

#include "platform/screen_capture_service.h"
#include "platform/x11/x11_screen_capture_service.h"

namespace vireo {

std::shared_ptr<CaptureStream> createX11CaptureStream(const ContentFilter& filter,
                                                      const StreamConfiguration& configuration,
                                                      std::weak_ptr<StreamDelegate> delegate,
                                                      X11ScreenCaptureService::AudioSourceFactory audioSources);

}  // namespace vireo
