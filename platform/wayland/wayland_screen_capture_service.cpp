#include "platform/wayland/wayland_screen_capture_service.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#include "common/diagnostic_line.h"
#include "common/picture_fit.h"
#include "platform/clock.h"
#include "platform/stream/threaded_capture_stream.h"
#include "platform/wayland/cursor_mode_choice.h"
#include "platform/wayland/damage_trust.h"
#include "platform/wayland/frame_copier.h"
#include "platform/wayland/frame_crop.h"
#include "platform/wayland/monitor_match.h"
#include "platform/wayland/pipewire_stream.h"
#include "platform/wayland/portal_screencast.h"
#include "platform/wayland/wayland_window_pick.h"
#include "platform/wayland/window_source.h"

namespace vireo {
namespace {

class WaylandCaptureStream : public ThreadedCaptureStream {
 public:
  WaylandCaptureStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                       std::weak_ptr<StreamDelegate> delegate, std::vector<CaptureDisplay> displays,
                       std::shared_ptr<StreamCursorFeed> feed, std::filesystem::path tokenPath,
                       WaylandScreenCaptureService::AudioSourceFactory audioSources,
                       std::shared_ptr<WaylandWindowPick> pick)
      : ThreadedCaptureStream(std::move(delegate), std::move(audioSources),
                              Codes{kWaylandBadConfiguration, kWaylandAudioFailed}),
        filter_(filter),
        config_(configuration),
        displays_(std::move(displays)),
        feed_(std::move(feed)),
        tokens_(std::move(tokenPath)),
        pick_(std::move(pick)) {}

  // Also during the start (stopCapture too): the portal session closes (its
  // dialog goes away) and the start completes with an error.
  void cancelStart() override { requestStop(); }

  // Set on the control thread before the start's completion, which reads it there.
  std::optional<CursorDelivery> cursorDelivery() const override { return cursorDelivery_; }

  // A picked window's place is not told: its content from 0, 0, at the size
  // of its last buffer (the size it was chosen at until one came).
  std::optional<Rect> windowFrame() const override {
    if (!config_.windowId || !pick_) return std::nullopt;
    const double scale = pick_->pixelsPerPoint();
    return Rect{0, 0, windowWidth_ / scale, windowHeight_ / scale};
  }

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
  // The monitor: the portal's dialog (or a kept token) now, checked
  // against the display asked for.
  std::optional<CaptureError> askForMonitor(PortalStream& stream, CursorModeChoice& cursor);
  // The window: the session its pick started.
  std::optional<CaptureError> takeWindow(PortalStream& stream, CursorModeChoice& cursor);
  bool onFrame(const StreamFrameView& frame);
  // A window's buffer of another size than the video's, fitted into it.
  bool onResizedWindowFrame(const StreamFrameView& frame);
  void tearDown();

  ContentFilter filter_;
  StreamConfiguration config_;
  std::vector<CaptureDisplay> displays_;
  std::shared_ptr<StreamCursorFeed> feed_;
  RestoreTokenStore tokens_;
  const std::shared_ptr<WaylandWindowPick> pick_;  // a window's; null for a display
  std::atomic<int> windowWidth_{0};  // a window's current size, stream pixels
  std::atomic<int> windowHeight_{0};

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
  // A window's buffers of another size, fitted into the video's.
  std::shared_ptr<PixelBufferPool> fitPool_;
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
  // A window's stream ends when the window closes: said so, naming it.
  auto named = [this](CaptureError error) {
    if (config_.windowId) {
      error.description = "the recorded window " + std::to_string(*config_.windowId) +
                          " is gone (closed, or no longer shared): " + error.description;
    }
    return error;
  };
  while (!stopRequested()) {
    if (portal_->poll()) {
      reportStop(named({portal_->endReason(), kWaylandSessionEnded}));
      break;
    }
    if (auto end = ending()) {
      reportStop(end->code == kWaylandSessionEnded ? named(*end) : *end);
      break;
    }
    pollfd fds[2] = {{portal_->busFd(), POLLIN, 0}, {wakeFd(), POLLIN, 0}};
    if (::poll(fds, 2, 1000) > 0 && (fds[1].revents & POLLIN)) clearWake();
  }
  tearDown();
}

std::optional<CaptureError> WaylandCaptureStream::takeWindow(PortalStream& stream, CursorModeChoice& cursor) {
  std::optional<WaylandWindowPick::Chosen> chosen = pick_ ? pick_->take() : std::nullopt;
  if (!chosen) {
    return CaptureError{"the window chosen in the desktop's dialog is no longer held for recording",
                        kWaylandBadConfiguration};
  }
  portal_ = std::move(chosen->portal);
  stream = chosen->stream;
  cursor = chosen->cursor;
  if (stream.size) {
    windowWidth_ = stream.size->first;
    windowHeight_ = stream.size->second;
  }
  return std::nullopt;
}

std::optional<CaptureError> WaylandCaptureStream::startPortal() {
  if (stopRequested()) return CaptureError{"stopped before the desktop was asked for the screen", kWaylandBadConfiguration};
  PortalStream stream;
  CursorModeChoice cursor;
  std::optional<CaptureError> error = config_.windowId ? takeWindow(stream, cursor) : askForMonitor(stream, cursor);
  if (error) return error;
  cursorDelivery_ = cursor.delivery;

  std::string failure;
  const int fd = portal_->openPipeWireRemote(failure);
  if (fd < 0) return CaptureError{failure, kWaylandNoPortal};
  nodeId_ = stream.nodeId;
  double scale = 1.0;
  Point origin{filter_.display.frame.x, filter_.display.frame.y};
  if (config_.windowId) {
    // The portal's cursor positions are the window stream's own: the window's coordinates.
    scale = pick_->pixelsPerPoint();
    origin = Point{0, 0};
  } else if (stream.size && stream.size->first > 0 && filter_.display.frame.width > 0) {
    scale = stream.size->first / filter_.display.frame.width;
  }
  feed_->beginStream(origin, scale);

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

std::optional<CaptureError> WaylandCaptureStream::askForMonitor(PortalStream& stream, CursorModeChoice& chosenCursor) {
  const uint32_t displayId = filter_.display.displayId;
  portal_ = std::make_unique<PortalScreenCast>(wakeFd());
  if (auto error = portal_->connect()) return CaptureError{*error, kWaylandNoPortal};

  PortalRequest request;
  const CursorModeChoice cursor = chooseCursorMode(portal_->availableCursorModes(), config_.showsCursor);
  request.cursorMode = cursor.mode;
  request.restoreToken = tokens_.token(displayId);
  PortalResult result = portal_->start(request, stopRequestedFlag());
  if (std::optional<CaptureError> error = portalStartError(result)) {
    if (result.outcome == PortalOutcome::cancelled && result.tokenRejected) tokens_.forget(displayId);
    return error;
  }
  stream = result.streams.front();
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
  chosenCursor = cursor;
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
  CropPlan plan;
  if (config_.windowId) {
    windowWidth_ = frame.width;
    windowHeight_ = frame.height;
    // The whole window, one to one while it keeps the video's size.
    if (frame.width != config_.width || frame.height != config_.height) return onResizedWindowFrame(frame);
    plan = CropPlan{0, 0, frame.width, frame.height, frame.width, frame.height};
  } else {
    const Rect& display = filter_.display.frame;
    // Stream pixels per point: the stream may be larger than the display's
    // points (a scaled monitor) and may be renegotiated at any time.
    const double scale = display.width > 0 ? frame.width / display.width : 1.0;
    if (frame.width != streamWidth_) {
      streamWidth_ = frame.width;
      feed_->beginStream(Point{display.x, display.y}, scale);
    }
    const Rect source = config_.sourceRect ? *config_.sourceRect : Rect{0, 0, display.width, display.height};
    plan = planCrop(frame.width, frame.height, scale, source, config_.width, config_.height);
  }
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

bool WaylandCaptureStream::onResizedWindowFrame(const StreamFrameView& frame) {
  if (frame.width <= 0 || frame.height <= 0) return false;
  if (!fitPool_) fitPool_ = PixelBufferPool::create(config_.width, config_.height);
  std::shared_ptr<PixelBuffer> buffer = fitPool_->createPixelBuffer();
  if (!buffer) return true;  // a new picture lost for want of a buffer
  fitPicture(frame.pixels, frame.stride, frame.width, frame.height, buffer->baseAddress(), buffer->bytesPerRow(),
             config_.width, config_.height, fitInside(frame.width, frame.height, config_.width, config_.height));
  // The producer sends a buffer on change, but may send the same picture
  // again: only a new one goes on.
  if (lastDelivered_ && lastDelivered_->bytesPerRow() == buffer->bytesPerRow() &&
      std::memcmp(lastDelivered_->baseAddress(), buffer->baseAddress(),
                  buffer->bytesPerRow() * size_t(config_.height)) == 0) {
    return false;
  }
  // Fitted anew each time: changed anywhere, and the next one-to-one frame
  // is looked at whole.
  buffer->setDamage(damageLog_, damageLog_->record(std::nullopt));
  sinceDelivered_.reset();
  lastDelivered_ = buffer;
  wholeRefresh_.handedOnWhole(frame.presentationTime);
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
  // A window's stream records the session its pick holds.
  std::shared_ptr<WaylandWindowPick> pick;
  if (configuration.windowId) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& weak : picks_) {
      auto held = weak.lock();
      if (held && held->windowId() == *configuration.windowId) pick = held;
    }
  }
  return std::make_shared<WaylandCaptureStream>(filter, configuration, std::move(delegate), std::move(displays), feed_,
                                                tokenPath_, audioSources_, std::move(pick));
}

std::shared_ptr<WindowPick> WaylandScreenCaptureService::pickWindow(const WindowPickOptions& options,
                                                                    WindowPickCompletion completion) {
  auto pick = std::make_shared<WaylandWindowPick>(tokenPath_, options.pixelsPerPoint, options.showsCursor);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Picks nobody holds any more are forgotten.
    std::erase_if(picks_, [](const std::weak_ptr<WaylandWindowPick>& weak) { return weak.expired(); });
    picks_.push_back(pick);
  }
  pick->begin(std::move(completion));
  return pick;
}

std::optional<std::string> WaylandScreenCaptureService::cursorLogUnavailable() const {
  PortalScreenCast portal(-1);
  if (auto error = portal.connect()) return *error;
  return chooseCursorMode(portal.availableCursorModes(), /*showCursor=*/false).delivery.logUnavailable;
}

std::optional<std::string> WaylandScreenCaptureService::windowCaptureUnavailable() const {
  PortalScreenCast portal(-1);
  if (auto error = portal.connect()) return *error;
  return windowSourceUnavailable(portal.availableSourceTypes());
}

WindowLookup WaylandScreenCaptureService::lookUpWindow(std::optional<uint32_t> id) {
  if (id) {
    return {std::nullopt,
            "window " + std::to_string(*id) +
                ": window ids name X11 windows; on Wayland give \"pick\" to choose the window in the desktop's dialog",
            true};
  }
  if (auto why = windowCaptureUnavailable()) return {std::nullopt, "window \"pick\" can't be used: " + *why, true};
  WindowLookup dialog;
  dialog.inDialog = true;
  return dialog;
}

std::optional<std::string> WaylandScreenCaptureService::windowExclusionUnavailable() const {
  // The ScreenCast portal shares whole monitors or single windows; nothing
  // leaves a window out of a monitor's stream.
  return "leaving windows out of the picture is not possible on Wayland";
}

std::optional<CaptureError> portalStartError(const PortalResult& result) {
  switch (result.outcome) {
    case PortalOutcome::started:
      return std::nullopt;
    case PortalOutcome::cancelled:
      return CaptureError{result.message, kWaylandDeclined, /*permissionDenied=*/true};
    case PortalOutcome::stopped:
      return CaptureError{result.message, kWaylandBadConfiguration};
    case PortalOutcome::failed:
      return CaptureError{result.message, kWaylandPortalFailed};
    case PortalOutcome::unavailable:
      return CaptureError{result.message, kWaylandNoPortal};
  }
  return CaptureError{result.message, kWaylandPortalFailed};
}

}  // namespace vireo
