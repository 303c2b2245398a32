// Screen capture on Wayland: the desktop's ScreenCast portal picks (or, with
// a saved restore token, restores) the monitor, and its PipeWire stream
// delivers the frames. A stream crops the requested area out of the monitor
// picture, delivers a frame only when the area changed (looking everywhere
// at least once a second while it trusts the producer's damage), feeds the stream's
// cursor metadata to the pointer and cursor services, and records audio
// through PulseAudio as on X11. Windows cannot be listed or left out; one
// window can be recorded where the portal offers windows: its dialog picks
// it, and the video keeps the size it was picked at.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/display_service.h"
#include "platform/pulse/pulse_audio_source.h"
#include "platform/pulse/requested_audio.h"
#include "platform/screen_capture_service.h"
#include "platform/wayland/restore_token_store.h"
#include "platform/wayland/stream_cursor_feed.h"

namespace vireo {

class WaylandWindowPick;
struct PortalResult;

// Codes of the errors the Wayland streams report.
enum WaylandCaptureErrorCode : int {
  kWaylandNoPortal = 1,         // no session bus, no ScreenCast portal, or too old a one
  kWaylandSessionEnded = 2,     // the portal, PipeWire or the producer ended the stream
  kWaylandWrongMonitor = 3,     // the desktop shared another monitor than the one asked for
  kWaylandBadConfiguration = 4,
  kWaylandAudioFailed = 5,
  kWaylandDeclined = 6,         // the user cancelled the desktop's dialog
  kWaylandPortalFailed = 7,     // the portal answered with a failure
};

// The error a start the portal did not grant ends with; nothing when it
// started.
std::optional<CaptureError> portalStartError(const PortalResult& result);

class WaylandScreenCaptureService : public ScreenCaptureService {
 public:
  using AudioSourceFactory = std::function<std::unique_ptr<PulseAudioSource>(PulseAudioSource::Options)>;

  // `displays` lists the monitors (main thread); `feed` receives the
  // streams' cursor; tokens are kept at `tokenPath`.
  WaylandScreenCaptureService(std::shared_ptr<DisplayService> displays, std::shared_ptr<StreamCursorFeed> feed,
                              std::filesystem::path tokenPath = RestoreTokenStore::defaultPath(),
                              AudioSourceFactory audioSources = {});

  void getShareableContent(
      std::function<void(std::optional<ShareableContent>, std::optional<CaptureError>)> completion) override;
  std::shared_ptr<CaptureStream> createStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                              std::weak_ptr<StreamDelegate> delegate) override;
  std::optional<std::string> windowExclusionUnavailable() const override;
  // Asks the portal which cursor modes it offers (bounded bus calls).
  std::optional<std::string> cursorLogUnavailable() const override;
  // Asks the portal whether it offers windows (bounded bus calls).
  std::optional<std::string> windowCaptureUnavailable() const override;
  // Window ids are X11's: on Wayland only "pick" (the desktop's dialog) names
  // a window, where the portal offers windows (bounded bus calls).
  WindowLookup lookUpWindow(std::optional<uint32_t> id) override;
  // The portal's dialog for one window, on a thread of the pick's own; the
  // stream created for the window's id takes over the portal session.
  std::shared_ptr<WindowPick> pickWindow(const WindowPickOptions& options, WindowPickCompletion completion) override;

 private:
  std::shared_ptr<DisplayService> displays_;
  std::shared_ptr<StreamCursorFeed> feed_;
  std::filesystem::path tokenPath_;
  AudioSourceFactory audioSources_;
  std::mutex mutex_;
  std::vector<CaptureDisplay> lastDisplays_;  // from the last content listing
  std::vector<std::weak_ptr<WaylandWindowPick>> picks_;  // held by their sessions
};

}  // namespace vireo
