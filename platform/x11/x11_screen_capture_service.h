// Screen capture on X11. Shareable content: the RandR monitors (the ids and
// frames of the display service) and the top-level windows with the client
// window inside each window-manager frame. A stream grabs its area with
// MIT-SHM on a thread and connection of its own, when XDamage reports a
// change (and once a second regardless), leaves excluded windows out by
// repainting them from Composite's window pixmaps and the published
// wallpaper, and delivers PulseAudio buffers for system audio and the
// microphone. A stream of one window records that window's own content
// (x11_window_capture_stream.h).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/pulse/pulse_audio_source.h"
#include "platform/pulse/requested_audio.h"
#include "platform/screen_capture_service.h"

namespace vireo {

// Codes of the errors the X11 streams report.
enum X11CaptureErrorCode : int {
  kCaptureNoServer = 1,        // no X server, or one without the needed extensions
  kCaptureConnectionLost = 2,  // the X connection broke while capturing
  kCaptureDisplayGone = 3,     // the captured monitor disappeared
  kCaptureBadConfiguration = 4,
  kCaptureAudioFailed = 5,
};

class X11ScreenCaptureService : public ScreenCaptureService {
 public:
  using AudioSourceFactory = std::function<std::unique_ptr<PulseAudioSource>(PulseAudioSource::Options)>;

  // `audioSources` makes the streams' audio sources (PulseAudio by default).
  explicit X11ScreenCaptureService(AudioSourceFactory audioSources = {});

  void getShareableContent(
      std::function<void(std::optional<ShareableContent>, std::optional<CaptureError>)> completion) override;
  std::shared_ptr<CaptureStream> createStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                              std::weak_ptr<StreamDelegate> delegate) override;
  std::optional<std::string> windowCaptureUnavailable() const override { return std::nullopt; }
  // An X window id: a top-level client window or its window manager's
  // frame; the client's content is what is recorded.
  WindowLookup lookUpWindow(std::optional<uint32_t> id) override;

 private:
  AudioSourceFactory audioSources_;
};

}  // namespace vireo
