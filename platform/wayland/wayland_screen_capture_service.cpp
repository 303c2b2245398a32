#include "platform/wayland/wayland_screen_capture_service.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#include "common/diagnostic_line.h"
#include "platform/clock.h"
#include "platform/stream/threaded_capture_stream.h"
#include "platform/wayland/cursor_mode_choice.h"
#include "platform/wayland/damage_trust.h"
#include "platform/wayland/frame_copier.h"
#include "platform/wayland/frame_crop.h"
#include "platform/wayland/monitor_match.h"
#include "platform/wayland/pipewire_stream.h"
#include "platform/wayland/portal_screencast.h"
#include "platform/wayland/window_source.h"

namespace vireo {
namespace {

class WaylandCaptureStream : public ThreadedCaptureStream {
 public:
  WaylandCaptureStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                       std::weak_ptr<StreamDelegate> delegate, std::vector<CaptureDisplay> displays,
                       std::shared_ptr<StreamCursorFeed> feed, std::filesystem::path tokenPath,
                       WaylandScreenCaptureService::AudioSourceFactory audioSources)
      : ThreadedCaptureStream(std::move(delegate), std::move(audioSources),
                              Codes{kWaylandBadConfiguration, kWaylandAudioFailed}),
        filter_(filter),
        config_(configuration),
        displays_(std::move(displays)),
        feed_(std::move(feed)),
        tokens_(std::move(tokenPath)) {}

  // Also during the start (stopCapture too): the portal session closes (its
  // dialog goes away) and the start completes with an error.
  void cancelStart() override { requestStop(); }

  // Set on the control thread before the start's completion, which reads it there.
  std::optional<CursorDelivery> cursorDelivery() const override { return cursorDelivery_; }

  void updateContentFilter(const ContentFilter& filter, CaptureCompletion completion) override {
    // Nothing on Wayland leaves windows out; the display cannot change.
    std::optional<CaptureError> error;
    if (filter.display.displayId != filter_.display.displayId) {
      error = CaptureError{"the filter is for another display", kWaylandBadConfiguration};
    } else if (!filter.excludedWindows.empty()) {
      error = CaptureError{"windows cannot be left out of a Wayland screen capture", kWaylandBadConfiguration};
    }
    std::thread([completion = std::move(completion), error] { completion(error); }).detach();
  }

 private:
  void run(CaptureCompletion completion) override;
  std::optional<CaptureError> startPortal();
  bool onFrame(const StreamFrameView& frame);
  void tearDown();

  ContentFilter filter_;
  StreamConfiguration config_;
  std::vector<CaptureDisplay> displays_;
  std::shared_ptr<StreamCursorFeed> feed_;
  RestoreTokenStore tokens_;

  // The control thread's.
  std::unique_ptr<PortalScreenCast> portal_;
  std::unique_ptr<PipeWireStream> pipewire_;
  uint32_t nodeId_ = 0;
  std::optional<CursorDelivery> cursorDelivery_;

  // PipeWire's thread's.
  std::shared_ptr<PixelBuffer> lastDelivered_;
  int streamWidth_ = 0;
  // Where the frames handed on changed, and what the producer said changed
  // since the last one (nothing: not known).
  const std::shared_ptr<FrameDamageLog> damageLog_ = std::make_shared<FrameDamageLog>();
  // Copies of the frames that cannot be read in place.
  FrameCopier copier_{damageLog_};
  std::optional<std::vector<DamageRect>> sinceDelivered_;
  // A compositor may leave a change out of its damage: now and then a
  // frame is taken whole, whatever the damage says.
  WholeRefreshPacer wholeRefresh_;
};

void WaylandCaptureStream::run(CaptureCompletion completion) {
  std::optional<CaptureError> error = startPortal();
  if (!error) error = startAudio(config_);
  if (error) {
    tearDown();
    completion(error);
    return;
  }
  completion(std::nullopt);
  // Until a stop or the end: the bus for the portal's end, the wake
  // descriptor for a stop or PipeWire's end.
  while (!stopRequested()) {
    if (portal_->poll()) {
      reportStop({portal_->endReason(), kWaylandSessionEnded});
      break;
    }
    if (auto end = ending()) {
      reportStop(*end);
      break;
    }
    pollfd fds[2] = {{portal_->busFd(), POLLIN, 0}, {wakeFd(), POLLIN, 0}};
    if (::poll(fds, 2, 1000) > 0 && (fds[1].revents & POLLIN)) clearWake();
  }
  tearDown();
}

std::optional<CaptureError> WaylandCaptureStream::startPortal() {
  const uint32_t displayId = filter_.display.displayId;
  if (stopRequested()) return CaptureError{"stopped before the desktop was asked for the screen", kWaylandBadConfiguration};
  portal_ = std::make_unique<PortalScreenCast>(wakeFd());
  if (auto error = portal_->connect()) return CaptureError{*error, kWaylandNoPortal};

  PortalRequest request;
  const CursorModeChoice cursor = chooseCursorMode(portal_->availableCursorModes(), config_.showsCursor);
  request.cursorMode = cursor.mode;
  request.restoreToken = tokens_.token(displayId);
  PortalResult result = portal_->start(request, stopRequestedFlag());
  switch (result.outcome) {
    case PortalOutcome::started:
      break;
    case PortalOutcome::cancelled:
      if (result.tokenRejected) tokens_.forget(displayId);
      return CaptureError{result.message, kWaylandDeclined, /*permissionDenied=*/true};
    case PortalOutcome::stopped:
      return CaptureError{result.message, kWaylandBadConfiguration};
    case PortalOutcome::failed:
      return CaptureError{result.message, kWaylandPortalFailed};
    case PortalOutcome::unavailable:
      return CaptureError{result.message, kWaylandNoPortal};
  }
  const PortalStream& stream = result.streams.front();
  SharedMonitor shared;
  shared.position = stream.position;
  shared.size = stream.size;
  std::string vendor;  // unknown until the portal's kept data says
  if (result.restoreToken) {
    if (auto data = portal_->restoreData(*result.restoreToken)) {
      vendor = data->vendor;
      shared.outputName = outputNameFromRestoreData(data->vendor, data->strings);
    }
  }
  shared.originMayBePlaceholder = originMayBePlaceholder(vendor);
  if (auto mismatch = describeMonitorMismatch(filter_.display, displays_, shared)) {
    // The token used led to another monitor, or to one that cannot be
    // confirmed: it goes, so the next start asks. Other displays' tokens stay.
    if (request.restoreToken) {
      if (auto error = tokens_.forget(displayId)) logLine("a screen-sharing token could not be dropped: " + *error);
    }
    return CaptureError{*mismatch, kWaylandWrongMonitor};
  }
  if (result.restoreToken) {
    if (auto error = tokens_.store(displayId, *result.restoreToken)) {
      logLine("the desktop's screen-sharing choice is not kept, so it asks again at the next start: " + *error);
    }
  }
  cursorDelivery_ = cursor.delivery;

  std::string failure;
  const int fd = portal_->openPipeWireRemote(failure);
  if (fd < 0) return CaptureError{failure, kWaylandNoPortal};
  nodeId_ = stream.nodeId;
  double scale = 1.0;
  if (stream.size && stream.size->first > 0 && filter_.display.frame.width > 0) {
    scale = stream.size->first / filter_.display.frame.width;
  }
  feed_->beginStream(Point{filter_.display.frame.x, filter_.display.frame.y}, scale);

  pipewire_ = std::make_unique<PipeWireStream>();
  PipeWireStream::Handlers handlers;
  // The stream object outlives the PipeWire loop (stopped in tearDown), so
  // the handlers may use it directly.
  handlers.onFrame = [this](const StreamFrameView& frame) { return onFrame(frame); };
  // Only metadata that was asked for is the pointer; anything else a producer sends is not.
  if (cursor.mode == kPortalCursorMetadata) {
    handlers.onCursor = [this](const CursorMetadata& metadata) { feed_->update(metadata); };
  }
  handlers.onEnd = [this](const std::string& why) { endWith({why, kWaylandSessionEnded}); };
  if (auto error = pipewire_->start(fd, stream.nodeId, config_.minimumFrameIntervalFps, std::move(handlers))) {
    return CaptureError{*error, kWaylandSessionEnded};
  }
  return std::nullopt;
}

void WaylandCaptureStream::tearDown() {
  stopAudio();
  if (pipewire_) pipewire_->stop();
  pipewire_.reset();
  if (portal_) portal_->close();  // unclosed sessions pile up in some portals
  portal_.reset();
  feed_->endStream();
}

bool WaylandCaptureStream::onFrame(const StreamFrameView& frame) {
  const Rect& display = filter_.display.frame;
  // Stream pixels per point: the stream may be larger than the display's
  // points (a scaled monitor) and may be renegotiated at any time.
  const double scale = display.width > 0 ? frame.width / display.width : 1.0;
  if (frame.width != streamWidth_) {
    streamWidth_ = frame.width;
    feed_->beginStream(Point{display.x, display.y}, scale);
  }
  const Rect source = config_.sourceRect ? *config_.sourceRect : Rect{0, 0, display.width, display.height};
  const CropPlan plan = planCrop(frame.width, frame.height, scale, source, config_.width, config_.height);
  if (plan.empty()) return false;
  if (lastDelivered_ && (lastDelivered_->width() != plan.outWidth || lastDelivered_->height() != plan.outHeight)) {
    lastDelivered_.reset();
  }
  // The producer's damage since the last frame handed on, in the area's
  // coordinates; nothing once a frame came without it.
  if (frame.damage && sinceDelivered_) {
    for (const DamageRect& r : *frame.damage) sinceDelivered_->push_back({r.x - plan.x, r.y - plan.y, r.width, r.height});
  } else {
    sinceDelivered_.reset();
  }
  // Frames come only on change, but a change may lie outside the area, and
  // a producer may send the same picture again: only what differs from the
  // last frame handed on counts, looked for where the producer says it
  // changed (everywhere when it does not say). What the damage led to is
  // trusted only for a while: the heal hands the frame on whole, even
  // unchanged, as what was handed on before may lack a change never named.
  std::optional<std::vector<DamageRect>> changed;
  const bool scaled = plan.outWidth != plan.width || plan.outHeight != plan.height;
  if (lastDelivered_ && scaled) {
    if (sameCrop(frame.pixels, frame.stride, plan, lastDelivered_->baseAddress(), lastDelivered_->bytesPerRow())) {
      return false;
    }
  } else if (lastDelivered_) {
    const bool heal = wholeRefresh_.due(frame.presentationTime);
    changed = changedParts(frame.pixels, frame.stride, plan, lastDelivered_->baseAddress(),
                           lastDelivered_->bytesPerRow(), heal ? std::nullopt : sinceDelivered_);
    if (changed->empty() && !heal) return false;
    if (heal) changed.reset();
  }
  std::shared_ptr<PixelBuffer> buffer;
  if (plan.outWidth == plan.width && plan.outHeight == plan.height && frame.keep) {
    // Unscaled: the encoder reads the producer's buffer in place, no copy.
    if (auto kept = frame.keep()) {
      // Read-only memory; the writer only reads frames.
      auto* first = const_cast<uint8_t*>(frame.pixels) + size_t(plan.y) * frame.stride + size_t(plan.x) * 4;
      buffer = std::make_shared<PixelBuffer>(plan.outWidth, plan.outHeight, frame.stride, first, std::move(kept));
    }
  }
  if (!buffer) {
    buffer = copier_.copy(frame.pixels, frame.stride, plan, changed);
    if (!buffer) return true;  // a new picture lost for want of a buffer: the benchmark shows it
  }
  if (!changed) {
    wholeRefresh_.handedOnWhole(frame.presentationTime);
  } else if (sinceDelivered_) {
    wholeRefresh_.handedOnTrustingDamage(frame.presentationTime);
  }
  buffer->setDamage(damageLog_, damageLog_->record(std::move(changed)));
  sinceDelivered_.emplace();
  lastDelivered_ = buffer;
  deliverFrame(std::move(buffer), frame.presentationTime);
  return true;
}

}  // namespace

WaylandScreenCaptureService::WaylandScreenCaptureService(std::shared_ptr<DisplayService> displays,
                                                         std::shared_ptr<StreamCursorFeed> feed,
                                                         std::filesystem::path tokenPath,
                                                         AudioSourceFactory audioSources)
    : displays_(std::move(displays)),
      feed_(std::move(feed)),
      tokenPath_(std::move(tokenPath)),
      audioSources_(std::move(audioSources)) {}

void WaylandScreenCaptureService::getShareableContent(
    std::function<void(std::optional<ShareableContent>, std::optional<CaptureError>)> completion) {
  // The display service answers on this (the main) thread; windows cannot be listed on Wayland.
  std::optional<ShareableContent> content;
  std::optional<CaptureError> error;
  if (auto ids = displays_->activeDisplayList()) {
    content.emplace();
    for (uint32_t id : *ids) content->displays.push_back(CaptureDisplay{id, displays_->displayBounds(id)});
    std::lock_guard<std::mutex> guard(mutex_);
    lastDisplays_ = content->displays;
  } else {
    error = CaptureError{"can't list the Wayland outputs", kWaylandNoPortal};
  }
  std::thread([completion = std::move(completion), content = std::move(content), error] {
    completion(content, error);
  }).detach();
}

std::shared_ptr<CaptureStream> WaylandScreenCaptureService::createStream(const ContentFilter& filter,
                                                                        const StreamConfiguration& configuration,
                                                                        std::weak_ptr<StreamDelegate> delegate) {
  std::vector<CaptureDisplay> displays;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    displays = lastDisplays_;
  }
  if (displays.empty()) displays.push_back(filter.display);
  return std::make_shared<WaylandCaptureStream>(filter, configuration, std::move(delegate), std::move(displays), feed_,
                                                tokenPath_, audioSources_);
}

std::optional<std::string> WaylandScreenCaptureService::cursorLogUnavailable() const {
  PortalScreenCast portal(-1);
  if (auto error = portal.connect()) return *error;
  return chooseCursorMode(portal.availableCursorModes(), /*showCursor=*/false).delivery.logUnavailable;
}

std::optional<std::string> WaylandScreenCaptureService::windowCaptureUnavailable() const {
  PortalScreenCast portal(-1);
  if (auto error = portal.connect()) return *error;
  if (auto missing = windowSourceUnavailable(portal.availableSourceTypes())) return missing;
  // The portal could offer a window, but the streams here record monitors only.
  return "recording a window through the desktop's screen-sharing portal is not available in this version";
}

WindowLookup WaylandScreenCaptureService::lookUpWindow(std::optional<uint32_t> id) {
  if (id) {
    return {std::nullopt,
            "window " + std::to_string(*id) +
                ": window ids name X11 windows; on Wayland give \"pick\" to choose the window in the desktop's dialog",
            true};
  }
  return {std::nullopt, "window \"pick\" can't be used: " + windowCaptureUnavailable().value_or(""), true};
}

std::optional<std::string> WaylandScreenCaptureService::windowExclusionUnavailable() const {
  // The ScreenCast portal shares whole monitors or single windows; nothing
  // leaves a window out of a monitor's stream.
  return "leaving windows out of the picture is not possible on Wayland";
}

}  // namespace vireo
