// One X11 window recorded on its own: Composite keeps the window's content
// in a pixmap of its own (so windows above it do not show, and it can be
// partly off-screen or on any monitor), grabbed with MIT-SHM when XDamage
// reports a change on the window (and once a second regardless). The
// output keeps the size the recording started with: a window that changes
// size is fitted into it (common/picture_fit.h). A hidden window keeps its
// last picture and warns once; a destroyed one ends the stream. The stream
// follows where the window is, for the cursor log. The cursor is never
// drawn in; PulseAudio buffers are delivered as for a display.
#pragma once

#include <memory>

#include "platform/screen_capture_service.h"
#include "platform/x11/x11_screen_capture_service.h"

namespace vireo {

// `configuration.windowId` names the window: its client window, as
// X11ScreenCaptureService::lookUpWindow gives it.
std::shared_ptr<CaptureStream> createX11WindowCaptureStream(const StreamConfiguration& configuration,
                                                            std::weak_ptr<StreamDelegate> delegate,
                                                            X11ScreenCaptureService::AudioSourceFactory audioSources);

}  // namespace vireo
