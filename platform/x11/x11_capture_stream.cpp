#include "platform/x11/x11_capture_stream.h"

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/Xrender.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "platform/clock.h"
#include "platform/frame_damage.h"
#include "platform/stream/threaded_capture_stream.h"
#include "platform/x11/x11_capture_logic.h"
#include "platform/x11/x11_connection.h"
#include "platform/x11/x11_display_service.h"
#include "platform/x11/x11_shm_pool.h"
#include "platform/x11/x11_window_exclusion.h"

namespace vireo {
namespace {

// Changed parts grabbed one by one at most; more go as whole bands.
constexpr size_t kMaxNarrowGrabs = 8;

using x11::SegmentPool;
using x11::XPtr;

CaptureError noServerError() { return {"can't connect to the X server", kCaptureNoServer}; }

class X11CaptureStream : public ThreadedCaptureStream {
 public:
  X11CaptureStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                   std::weak_ptr<StreamDelegate> delegate, X11ScreenCaptureService::AudioSourceFactory audioSources)
      : ThreadedCaptureStream(std::move(delegate), std::move(audioSources),
                              Codes{kCaptureBadConfiguration, kCaptureAudioFailed}),
        filter_(filter),
        config_(configuration) {
    for (const auto& w : filter.excludedWindows) excluded_.insert(w.windowId);
  }

  void updateContentFilter(const ContentFilter& filter, CaptureCompletion completion) override {
    std::unique_lock<std::mutex> guard(mutex_);
    if (filter.display.displayId != filter_.display.displayId) {
      guard.unlock();
      std::thread([completion = std::move(completion)] {
        completion(CaptureError{"the filter is for another display", kCaptureBadConfiguration});
      }).detach();
      return;
    }
    std::set<uint32_t> ids;
    for (const auto& w : filter.excludedWindows) ids.insert(w.windowId);
    if (!running_) {
      excluded_ = std::move(ids);
      guard.unlock();
      std::thread([completion = std::move(completion)] { completion(std::nullopt); }).detach();
      return;
    }
    // The capture thread takes the new set before its next grab and then
    // confirms.
    pendingExcluded_ = std::move(ids);
    filterCompletions_.push_back(std::move(completion));
    guard.unlock();
    wake();
  }

 private:
  void willStart() override {
    std::lock_guard<std::mutex> guard(mutex_);
    running_ = true;
  }

  // Confirms a filter update once the frames grabbed before it have reached
  // the screen outputs, so every frame delivered after the confirmation
  // shows the new filter.
  void confirmFilter(std::vector<CaptureCompletion> completions) {
    auto shared = std::make_shared<std::vector<CaptureCompletion>>(std::move(completions));
    auto confirm = [shared] {
      for (auto& c : *shared) c(std::nullopt);
    };
    std::vector<SerialQueue*> queues = outputs()->queues(StreamOutputType::screen);
    if (queues.empty()) {
      confirm();
      return;
    }
    auto remaining = std::make_shared<std::atomic<size_t>>(queues.size());
    for (SerialQueue* queue : queues) {
      queue->async([remaining, confirm] {
        if (remaining->fetch_sub(1) == 1) confirm();
      });
    }
  }

  using GrabPacerAction = x11::GrabPacer::Action;

  void run(CaptureCompletion completion) override;
  std::optional<CaptureError> setUp();
  void loop();
  void tearDown();

  void drainEvents();
  void fetchRootDamage();
  bool monitorPresent();
  void waitUntil(double hostTime);
  void grab(GrabPacerAction action);
  std::optional<DamageRect> drawCursor(PixelBuffer& frame);
  void changedEverywhere() {
    damaged_ = true;
    changedEverywhere_ = true;
  }
  // Grabs `rows` (area coordinates; all of it when nothing) into `segment`.
  bool grabInto(x11::ShmSegment& segment, const std::optional<std::vector<DamageRect>>& rows);
  bool cursorMoved();

  // Fixed at creation.
  ContentFilter filter_;
  StreamConfiguration config_;

  // Guarded by mutex_.
  std::mutex mutex_;
  bool running_ = false;
  std::set<uint32_t> excluded_;
  std::optional<std::set<uint32_t>> pendingExcluded_;
  std::vector<CaptureCompletion> filterCompletions_;

  std::atomic<bool> broken_{false};

  // The capture thread's own state.
  x11::DisplayPtr dpy_;
  Window root_ = 0;
  PixelRect area_;  // root coordinates
  int width_ = 0;
  int height_ = 0;
  std::shared_ptr<SegmentPool> pool_;
  // Where narrow changed parts are grabbed before they are copied into a
  // frame's segment; made at the first such grab.
  std::unique_ptr<x11::ShmSegment> staging_;
  std::shared_ptr<PixelBuffer> lastDelivered_;
  int damageEventBase_ = 0;
  int randrEventBase_ = 0;
  Damage rootDamage_ = 0;
  XserverRegion damageParts_ = 0;
  bool rootDamagePending_ = false;
  bool damaged_ = true;
  // Where the screen changed since the last frame handed on (area
  // coordinates), unless it may have changed everywhere.
  std::vector<DamageRect> changed_;
  bool changedEverywhere_ = true;
  bool excluding_ = false;
  // Where the frames handed on changed, for the encoder and for the
  // segments' refresh; and where the last one's cursor was drawn.
  const std::shared_ptr<FrameDamageLog> damageLog_ = std::make_shared<FrameDamageLog>();
  std::optional<DamageRect> drawnCursor_;
  bool checkMonitor_ = false;
  std::unique_ptr<x11::WindowExclusion> exclusion_;  // goes before the connection
  unsigned long cursorSerial_ = 0;
  int cursorX_ = -1;
  int cursorY_ = -1;
  XPtr<XFixesCursorImage> cursor_;
};

void X11CaptureStream::run(CaptureCompletion completion) {
  std::optional<CaptureError> error = setUp();
  if (!error) error = startAudio(config_);
  if (error) {
    tearDown();
    {
      std::lock_guard<std::mutex> guard(mutex_);
      running_ = false;
    }
    completion(error);
    return;
  }
  completion(std::nullopt);
  loop();
  tearDown();
  std::vector<CaptureCompletion> pending;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    running_ = false;
    // A filter that arrived as the stream ended is kept for nothing, but
    // its caller still hears back.
    if (pendingExcluded_) excluded_ = *pendingExcluded_;
    pendingExcluded_.reset();
    pending.swap(filterCompletions_);
  }
  for (auto& c : pending) c(std::nullopt);
}

std::optional<CaptureError> X11CaptureStream::setUp() {
  dpy_ = x11::openDisplay([this] { broken_ = true; });
  if (!dpy_) return noServerError();
  Display* dpy = dpy_.get();
  root_ = DefaultRootWindow(dpy);
  int base = 0, errorBase = 0, major = 0, minor = 0;
  if (!XShmQueryExtension(dpy) || !XDamageQueryExtension(dpy, &damageEventBase_, &errorBase) ||
      !XFixesQueryExtension(dpy, &base, &errorBase) || !XCompositeQueryExtension(dpy, &base, &errorBase) ||
      !XRenderQueryExtension(dpy, &base, &errorBase) || !XRRQueryExtension(dpy, &randrEventBase_, &errorBase)) {
    return CaptureError{"the X server lacks MIT-SHM, DAMAGE, XFIXES, Composite, RENDER or RANDR", kCaptureNoServer};
  }
  major = 0, minor = 4;
  XCompositeQueryVersion(dpy, &major, &minor);
  major = 5, minor = 0;
  XFixesQueryVersion(dpy, &major, &minor);
  major = 1, minor = 1;
  XDamageQueryVersion(dpy, &major, &minor);

  auto monitors = x11::readMonitors(dpy);
  const x11::Monitor* monitor = nullptr;
  if (monitors) {
    for (const auto& m : *monitors) {
      if (m.id == filter_.display.displayId) monitor = &m;
    }
  }
  if (!monitor) {
    return CaptureError{"display " + std::to_string(filter_.display.displayId) + " is not available",
                        kCaptureDisplayGone};
  }
  // Scale is 1 on X11: display-local points are pixels.
  PixelRect source{int(std::lround(monitor->root.x)), int(std::lround(monitor->root.y)),
                   int(std::lround(monitor->root.width)), int(std::lround(monitor->root.height))};
  if (config_.sourceRect) {
    const Rect& r = *config_.sourceRect;
    source = PixelRect{source.x + int(std::lround(r.x)), source.y + int(std::lround(r.y)), int(std::lround(r.width)),
                       int(std::lround(r.height))};
  }
  width_ = config_.width > 0 ? config_.width : source.width;
  height_ = config_.height > 0 ? config_.height : source.height;
  area_ = PixelRect{source.x, source.y, width_, height_};
  const PixelRect screen{0, 0, DisplayWidth(dpy, DefaultScreen(dpy)), DisplayHeight(dpy, DefaultScreen(dpy))};
  if (area_.empty() || intersection(area_, screen) != area_) {
    return CaptureError{"the capture area is not on the screen", kCaptureBadConfiguration};
  }
  // Each segment is a whole frame of resident memory. Five cover what the
  // live writer queues (four) and the next grab; beyond that a frame would
  // only wait to be dropped.
  constexpr int kMaxSegments = 5;
  pool_ = std::make_shared<SegmentPool>(size_t(std::clamp(config_.queueDepth + 1, 2, kMaxSegments)));
  auto first = pool_->take(dpy, width_, height_);
  if (!first) return CaptureError{"can't set up shared memory with the X server", kCaptureNoServer};
  pool_->giveBack(std::move(first));

  // Automatic redirection keeps every top-level window's contents in a
  // pixmap without changing what the screen shows; excluded windows are
  // repainted from the windows beneath them.
  XCompositeRedirectSubwindows(dpy, root_, CompositeRedirectAutomatic);
  rootDamage_ = XDamageCreate(dpy, root_, XDamageReportNonEmpty);
  damageParts_ = XFixesCreateRegion(dpy, nullptr, 0);
  XSelectInput(dpy, root_, SubstructureNotifyMask | PropertyChangeMask);
  XRRSelectInput(dpy, root_, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
  exclusion_ = std::make_unique<x11::WindowExclusion>(dpy, area_);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    exclusion_->setExcluded(excluded_);
    excluding_ = !excluded_.empty();
  }
  XSync(dpy, False);
  if (broken_) return CaptureError{"the X server connection was lost", kCaptureConnectionLost};
  return std::nullopt;
}

void X11CaptureStream::tearDown() {
  stopAudio();
  // Server-side resources go with the connection; the segments held by
  // frames downstream stay valid memory.
  cursor_.reset();
  exclusion_.reset();
  dpy_.reset();
}

void X11CaptureStream::loop() {
  x11::GrabPacer pacer(config_.minimumFrameIntervalFps);
  while (!stopRequested()) {
    std::vector<CaptureCompletion> confirmed;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (pendingExcluded_) {
        excluded_ = std::move(*pendingExcluded_);
        pendingExcluded_.reset();
        exclusion_->setExcluded(excluded_);
        excluding_ = !excluded_.empty();
        changedEverywhere();  // the next frame shows the new filter
        confirmed.swap(filterCompletions_);
      }
    }
    if (!confirmed.empty()) confirmFilter(std::move(confirmed));

    drainEvents();
    if (broken_) {
      reportStop({"the connection to the X server was lost", kCaptureConnectionLost});
      return;
    }
    if (auto end = ending()) {
      reportStop(*end);
      return;
    }
    if (checkMonitor_) {
      checkMonitor_ = false;
      if (!monitorPresent()) {
        reportStop({"display " + std::to_string(filter_.display.displayId) + " was disconnected",
                    kCaptureDisplayGone});
        return;
      }
    }
    if (config_.showsCursor && cursorMoved()) damaged_ = true;

    const double now = hostTimeNow();
    const GrabPacerAction action = pacer.decide(now, damaged_);
    if (action == GrabPacerAction::wait) {
      double wakeAt = pacer.wakeAt(damaged_);
      // Pointer motion damages nothing: a drawn cursor is followed by looking.
      if (config_.showsCursor) wakeAt = std::min(wakeAt, now + 1.0 / std::max(1, config_.minimumFrameIntervalFps));
      waitUntil(wakeAt);
      continue;
    }
    if (action == GrabPacerAction::recheck) checkMonitor_ = true;
    pacer.grabbed(now);
    grab(action);
  }
}

void X11CaptureStream::drainEvents() {
  Display* dpy = dpy_.get();
  while (!broken_ && XPending(dpy) > 0) {
    XEvent event;
    XNextEvent(dpy, &event);
    if (event.type == damageEventBase_ + XDamageNotify) {
      const auto& notify = reinterpret_cast<const XDamageNotifyEvent&>(event);
      if (notify.damage == rootDamage_) {
        rootDamagePending_ = true;
      } else if (exclusion_->windowDamaged(notify.damage, notify.drawable)) {
        // A window beneath an excluded one drew: what the frame shows there
        // changed although the screen did not.
        changedEverywhere();
      }
    } else if (event.type == randrEventBase_ + RRScreenChangeNotify || event.type == randrEventBase_ + RRNotify) {
      XRRUpdateConfiguration(&event);
      checkMonitor_ = true;
    } else if (event.type == PropertyNotify) {
      if (exclusion_->rootPropertyChanged(event.xproperty.atom)) changedEverywhere();
    } else if (event.type == ConfigureNotify || event.type == MapNotify || event.type == UnmapNotify ||
               event.type == DestroyNotify || event.type == ReparentNotify || event.type == CirculateNotify ||
               event.type == CreateNotify) {
      exclusion_->stackChanged();
    }
  }
  if (rootDamagePending_ && !broken_) fetchRootDamage();
}

void X11CaptureStream::fetchRootDamage() {
  // Emptying the damage before the grab re-arms the report: a change made
  // during the grab is reported again instead of lost.
  Display* dpy = dpy_.get();
  rootDamagePending_ = false;
  XDamageSubtract(dpy, rootDamage_, None, damageParts_);
  int count = 0;
  XPtr<XRectangle> rects(XFixesFetchRegion(dpy, damageParts_, &count));
  for (int i = 0; i < count; ++i) {
    const XRectangle& r = rects.get()[i];
    const PixelRect inside = intersection(area_, {r.x, r.y, r.width, r.height});
    if (inside.empty()) continue;
    damaged_ = true;
    changed_.push_back({inside.x - area_.x, inside.y - area_.y, inside.width, inside.height});
  }
}

bool X11CaptureStream::monitorPresent() {
  auto monitors = x11::readMonitors(dpy_.get());
  if (!monitors) return !broken_;  // a broken connection is reported as such
  return std::any_of(monitors->begin(), monitors->end(),
                     [&](const x11::Monitor& m) { return m.id == filter_.display.displayId; });
}

void X11CaptureStream::waitUntil(double hostTime) {
  Display* dpy = dpy_.get();
  if (XEventsQueued(dpy, QueuedAlready) > 0) return;
  const double seconds = std::max(0.0, hostTime - hostTimeNow());
  timespec timeout{time_t(seconds), long((seconds - std::floor(seconds)) * 1e9)};
  pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wakeFd(), POLLIN, 0}};
  if (ppoll(fds, 2, &timeout, nullptr) > 0 && (fds[1].revents & POLLIN)) clearWake();
}

bool X11CaptureStream::cursorMoved() {
  XPtr<XFixesCursorImage> image(XFixesGetCursorImage(dpy_.get()));
  if (!image) return false;
  const bool moved = image->cursor_serial != cursorSerial_ || image->x != cursorX_ || image->y != cursorY_;
  cursorSerial_ = image->cursor_serial;
  cursorX_ = image->x;
  cursorY_ = image->y;
  cursor_ = std::move(image);
  return moved;
}

std::optional<DamageRect> X11CaptureStream::drawCursor(PixelBuffer& frame) {
  if (!cursor_) return std::nullopt;
  const XFixesCursorImage& c = *cursor_;
  // The reply holds one unsigned long per pixel with ARGB in its low 32 bits.
  std::vector<uint32_t> argb(size_t(c.width) * c.height);
  for (size_t i = 0; i < argb.size(); ++i) argb[i] = uint32_t(c.pixels[i]);
  x11::blendCursor(frame.baseAddress(), frame.bytesPerRow(), frame.width(), frame.height(), argb.data(), c.width,
                   c.height, c.x - c.xhot - area_.x, c.y - c.yhot - area_.y);
  return DamageRect{c.x - c.xhot - area_.x, c.y - c.yhot - area_.y, c.width, c.height};
}

void X11CaptureStream::grab(GrabPacerAction action) {
  Display* dpy = dpy_.get();
  auto segment = pool_->take(dpy, width_, height_);
  if (!segment) return;  // every frame is still held downstream: skip this one, stay damaged
  exclusion_->prepare();
  damaged_ = false;
  // What this frame changes against the last one handed on. Excluded
  // windows are painted over every frame, and the once-a-second look
  // catches anything the damage reports missed: both take the whole area.
  std::optional<std::vector<DamageRect>> changed;
  if (!changedEverywhere_ && !excluding_ && action != GrabPacerAction::recheck) changed = std::move(changed_);
  changed_.clear();
  changedEverywhere_ = false;
  if (changed && config_.showsCursor) {
    // The cursor is followed by looking, not by damage: where it was drawn
    // last and where it is now.
    if (drawnCursor_) changed->push_back(*drawnCursor_);
    if (cursor_) changed->push_back({cursor_->x - cursor_->xhot - area_.x, cursor_->y - cursor_->yhot - area_.y,
                                     cursor_->width, cursor_->height});
  }
  // The segment holds an older frame: it is brought up to this one by
  // grabbing what changed since that frame as well.
  const uint64_t last = damageLog_->last();
  std::optional<std::vector<DamageRect>> refresh = changed;
  if (refresh && segment->holds != last) {
    auto since = damageLog_->changedBetween(segment->holds, last);
    if (since) {
      refresh->insert(refresh->end(), since->begin(), since->end());
    } else {
      refresh.reset();
    }
  }
  const double time = hostTimeNow();
  x11::ShmSegment* raw = segment.get();
  if (!grabInto(*segment, refresh)) {
    segment->holds = 0;
    pool_->giveBack(std::move(segment));
    changedEverywhere_ = true;
    return;
  }
  auto frame = pool_->wrap(std::move(segment), width_, height_);
  exclusion_->repaint(*frame);
  std::optional<DamageRect> cursor;
  if (config_.showsCursor) cursor = drawCursor(*frame);
  if (action == GrabPacerAction::recheck && lastDelivered_ &&
      x11::samePixels(frame->baseAddress(), frame->bytesPerRow(), lastDelivered_->baseAddress(),
                      lastDelivered_->bytesPerRow(), width_, height_)) {
    raw->holds = last;  // the same pixels as the last frame handed on
    return;
  }
  raw->holds = damageLog_->record(std::move(changed));
  frame->setDamage(damageLog_, raw->holds);
  drawnCursor_ = cursor;
  lastDelivered_ = frame;
  deliverFrame(std::move(frame), time);
}

bool X11CaptureStream::grabInto(x11::ShmSegment& segment, const std::optional<std::vector<DamageRect>>& rows) {
  Display* dpy = dpy_.get();
  if (!rows) return XShmGetImage(dpy, root_, segment.image, area_.x, area_.y, AllPlanes);
  std::vector<DamageRect> parts;
  for (const DamageRect& r : *rows) parts.push_back(intersection(r, {0, 0, width_, height_}));
  mergeOverlapping(parts);  // leaves out the empty ones
  // The server writes an image's rows one after the other: a band of the
  // area's width lands in place in the segment. A narrower part is grabbed
  // on its own into the staging segment and copied into place, so the
  // server reads only what changed; wide parts, and many small ones (each
  // grab is a round trip), go as whole bands.
  std::vector<std::pair<int, int>> bands;  // [top, bottom)
  std::vector<DamageRect> narrow;
  for (const DamageRect& r : parts) {
    if (r.width * 2 <= width_ && parts.size() <= kMaxNarrowGrabs) {
      narrow.push_back(r);
    } else {
      bands.emplace_back(r.y, r.y + r.height);
    }
  }
  if (!narrow.empty() && !staging_) {
    staging_ = x11::createSegment(dpy, width_, height_);
    if (!staging_) {
      for (const DamageRect& r : narrow) bands.emplace_back(r.y, r.y + r.height);
      narrow.clear();
    }
  }
  std::sort(bands.begin(), bands.end());
  XImage band = *segment.image;
  for (size_t i = 0; i < bands.size();) {
    int top = bands[i].first, bottom = bands[i].second;
    for (++i; i < bands.size() && bands[i].first <= bottom; ++i) bottom = std::max(bottom, bands[i].second);
    band.height = bottom - top;
    band.data = segment.image->data + size_t(top) * size_t(segment.image->bytes_per_line);
    if (!XShmGetImage(dpy, root_, &band, area_.x, area_.y + top, AllPlanes)) return false;
  }
  const size_t stride = size_t(segment.image->bytes_per_line);
  for (const DamageRect& r : narrow) {
    XImage part = *staging_->image;
    part.width = r.width;
    part.height = r.height;
    part.bytes_per_line = r.width * 4;
    if (!XShmGetImage(dpy, root_, &part, area_.x + r.x, area_.y + r.y, AllPlanes)) return false;
    for (int row = 0; row < r.height; ++row) {
      std::memcpy(segment.image->data + size_t(r.y + row) * stride + size_t(r.x) * 4,
                  staging_->image->data + size_t(row) * size_t(part.bytes_per_line), size_t(r.width) * 4);
    }
  }
  return true;
}

}  // namespace

std::shared_ptr<CaptureStream> createX11CaptureStream(const ContentFilter& filter,
                                                      const StreamConfiguration& configuration,
                                                      std::weak_ptr<StreamDelegate> delegate,
                                                      X11ScreenCaptureService::AudioSourceFactory audioSources) {
  return std::make_shared<X11CaptureStream>(filter, configuration, std::move(delegate), std::move(audioSources));
}

}  // namespace vireo
