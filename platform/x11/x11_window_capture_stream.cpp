/*
 * Records one window by having Composite keep its contents in an off-screen pixmap and grabbing
 * that pixmap into shared memory. The run method sets up, starts the audio and then stays in a
 * loop that drains X events into flags, acts on those flags, and asks a pacer whether to grab,
 * recheck or wait. Apart from the frame rectangle and the broken flag, the window state is touched
 * by that one thread, so it has no lock. The output size is fixed at setup; a window that is
 * resized later is fitted into it.
 */
#include "platform/x11/x11_window_capture_stream.h"

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "common/picture_fit.h"
#include "platform/clock.h"
#include "platform/frame_damage.h"
#include "platform/stream/threaded_capture_stream.h"
#include "platform/x11/x11_capture_logic.h"
#include "platform/x11/x11_connection.h"
#include "platform/x11/x11_display_service.h"
#include "platform/x11/x11_shm_pool.h"
#include "platform/x11/x11_windows.h"

namespace vireo {
namespace {

using x11::XPtr;

// The pending flags separate noticing from acting: events only set them, and the loop then does
// the costly work once however many events came in.
class X11WindowCaptureStream : public ThreadedCaptureStream {
 public:
  X11WindowCaptureStream(const StreamConfiguration& configuration, std::weak_ptr<StreamDelegate> delegate,
                         X11ScreenCaptureService::AudioSourceFactory audioSources)
      : ThreadedCaptureStream(std::move(delegate), std::move(audioSources),
                              Codes{kCaptureBadConfiguration, kCaptureAudioFailed}),
        config_(configuration),
        window_(configuration.windowId.value_or(0)),
        name_("window " + std::to_string(window_)) {}

  // Safe to call while the capture thread runs, since the mutex covers frame_. Empty until the
  // first successful updateFrame; after that the last known rectangle stays when a later reading
  // fails.
  std::optional<Rect> windowFrame() const override {
    std::lock_guard<std::mutex> guard(frameMutex_);
    return frame_;
  }

  std::optional<CursorDelivery> cursorDelivery() const override { return CursorDelivery{false, std::nullopt}; }

  // Refuses every change. The answer comes from another thread, so the caller is not called back
  // from inside its own call.
  void updateContentFilter(const ContentFilter&, CaptureCompletion completion) override {
    std::thread([completion = std::move(completion)] {
      completion(CaptureError{"windows can't be left out of a window recording", kCaptureBadConfiguration});
    }).detach();
  }

 private:
  void run(CaptureCompletion completion) override;
  std::optional<CaptureError> setUp();
  void loop();
  void drainEvents();
  void fetchDamage();
  // Takes the window's current pixmap; Composite gives it a new one each
  // time the window is mapped or changes size.
  void namePixmap();
  void followTopLevel();
  void updateFrame();
  // Whether the window is viewable now; an unmap that comes before a
  // destroy is told apart from a minimise here.
  void checkVisibility();
  void waitUntil(double hostTime);
  void grab(x11::GrabPacer::Action action);
  // Used when the damage rectangles can't describe the change, as with a new pixmap or a failed
  // grab; the next frame is then recorded as changed throughout.
  void changedEverywhere() {
    damaged_ = true;
    everywhere_ = true;
  }

  StreamConfiguration config_;
  const Window window_;
  const std::string name_;

  // Guards frame_ alone.
  mutable std::mutex frameMutex_;
  std::optional<Rect> frame_;  // global display space

  std::atomic<bool> broken_{false};
  x11::DisplayPtr dpy_;
  Window root_ = 0;
  Window topLevel_ = 0;
  Rect mainRoot_;  // the main display in root coordinates
  int depth_ = 0;
  int damageEventBase_ = 0;
  Damage damage_ = 0;
  XserverRegion damageParts_ = 0;
  bool damagePending_ = false;
  Pixmap pixmap_ = 0;
  int pixmapWidth_ = 0;  // the window's size, pixels
  int pixmapHeight_ = 0;
  bool renamePending_ = false;
  bool visibilityPending_ = false;
  bool framePending_ = false;
  bool hidden_ = false;
  bool warnedHidden_ = false;
  bool destroyed_ = false;
  bool damaged_ = true;
  bool everywhere_ = true;
  std::vector<DamageRect> changed_;  // window pixels

  int width_ = 0;  // output pixels
  int height_ = 0;
  std::shared_ptr<x11::SegmentPool> pool_;
  // The window's picture when its size is not the output's, before it is fitted.
  std::unique_ptr<x11::ShmSegment> scratch_;
  int scratchWidth_ = 0;
  int scratchHeight_ = 0;
  // Compared with the picture of a recheck. Holding it keeps one segment out of the pool for as
  // long as no newer frame replaces it.
  std::shared_ptr<PixelBuffer> lastDelivered_;
  const std::shared_ptr<FrameDamageLog> damageLog_ = std::make_shared<FrameDamageLog>();
};

// The completion tells the outcome of the start and is called once, before the loop; whatever ends
// the recording later is reported through reportStop. On failure the audio and the connection are
// closed before the caller hears of it.
void X11WindowCaptureStream::run(CaptureCompletion completion) {
  std::optional<CaptureError> error = setUp();
  if (!error) error = startAudio(config_);
  if (error) {
    stopAudio();
    dpy_.reset();
    completion(error);
    return;
  }
  completion(std::nullopt);
  loop();
  stopAudio();
  // The redirection, damage and named pixmap go with the connection.
  dpy_.reset();
}

std::optional<CaptureError> X11WindowCaptureStream::setUp() {
  // The callback only sets a flag, which setUp, the loop and drainEvents look at.
  dpy_ = x11::openDisplay([this] { broken_ = true; });
  if (!dpy_) return CaptureError{"can't connect to the X server", kCaptureNoServer};
  Display* dpy = dpy_.get();
  root_ = DefaultRootWindow(dpy);
  // The version variables go in as the version this client supports and come out as the server's,
  // so they are set again before each query. The queries are needed because these extensions
  // expect the client to announce its version before other requests.
  int base = 0, errorBase = 0, major = 0, minor = 4;
  if (!XShmQueryExtension(dpy) || !XDamageQueryExtension(dpy, &damageEventBase_, &errorBase) ||
      !XFixesQueryExtension(dpy, &base, &errorBase) || !XCompositeQueryExtension(dpy, &base, &errorBase)) {
    return CaptureError{"the X server lacks MIT-SHM, DAMAGE, XFIXES or Composite", kCaptureNoServer};
  }
  XCompositeQueryVersion(dpy, &major, &minor);
  major = 5, minor = 0;
  XFixesQueryVersion(dpy, &major, &minor);
  major = 1, minor = 1;
  XDamageQueryVersion(dpy, &major, &minor);

  if (auto monitors = x11::readMonitors(dpy)) {
    if (const x11::Monitor* main = x11::mainMonitor(*monitors)) mainRoot_ = main->root;
  }
  XWindowAttributes attributes{};
  {
    x11::ErrorTrap trap(dpy);
    const bool read = XGetWindowAttributes(dpy, window_, &attributes);
    if (trap.failed() || !read || attributes.map_state != IsViewable) {
      return CaptureError{name_ + " is not a mapped window", kCaptureDisplayGone};
    }
  }
  // The window's own depth can differ from the screen's default, as with 32-bit windows that have
  // transparency. Segments are made with it so that their images match the pixmap they are filled
  // from.
  depth_ = attributes.depth;
  // A configured size of 0 or less means the size the window has now.
  width_ = config_.width > 0 ? config_.width : attributes.width;
  height_ = config_.height > 0 ? config_.height : attributes.height;
  {
    x11::ErrorTrap trap(dpy);
    // Events first, then the redirection: the window is redirected while
    // mapped by unmapping and mapping it without telling anyone, and the
    // exposures that follow repaint the new pixmap.
    XSelectInput(dpy, window_, StructureNotifyMask);
    XCompositeRedirectWindow(dpy, window_, CompositeRedirectAutomatic);
    // ReportNonEmpty sends one notice when the damage goes from empty to not empty, and no further
    // one until the damage is emptied. That is why fetchDamage has to subtract it each time.
    damage_ = XDamageCreate(dpy, window_, XDamageReportNonEmpty);
    damageParts_ = XFixesCreateRegion(dpy, nullptr, 0);
    if (trap.failed()) return CaptureError{name_ + " can't be redirected", kCaptureDisplayGone};
  }
  // namePixmap comes after the redirection, since a window that isn't redirected has no pixmap to
  // name.
  followTopLevel();
  namePixmap();
  updateFrame();
  if (!pixmap_) return CaptureError{name_ + " has no picture to record", kCaptureDisplayGone};

  constexpr int kMaxSegments = 5;  // as for a display: what the writer queues and the next grab
  // One segment more than the queue holds, kept within 2 to 5: a depth of 3 gives 4, a depth of 8
  // gives 5. The lower bound of 2 matters because lastDelivered_ holds one segment while the next
  // is being filled.
  pool_ = std::make_shared<x11::SegmentPool>(size_t(std::clamp(config_.queueDepth + 1, 2, kMaxSegments)));
  // A trial run: shared memory that the server refuses makes the start fail here and not the first
  // grab. The segment goes back to the pool for that grab to use.
  auto first = pool_->take(dpy, width_, height_, depth_);
  if (!first) return CaptureError{"can't set up shared memory with the X server", kCaptureNoServer};
  pool_->giveBack(std::move(first));
  XSync(dpy, False);
  if (broken_) return CaptureError{"the X server connection was lost", kCaptureConnectionLost};
  return std::nullopt;
}

// Leaves pixmap_ at 0 when the window isn't viewable or the naming fails, and the loop does not
// grab while it is 0. The old name is freed first, because a named pixmap stays allocated until
// its last reference is gone.
void X11WindowCaptureStream::namePixmap() {
  Display* dpy = dpy_.get();
  renamePending_ = false;
  if (pixmap_) XFreePixmap(dpy, pixmap_);
  pixmap_ = 0;
  x11::ErrorTrap trap(dpy);
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(dpy, window_, &attributes) || attributes.map_state != IsViewable) return;
  const Pixmap pixmap = XCompositeNameWindowPixmap(dpy, window_);
  if (trap.failed()) return;
  pixmap_ = pixmap;
  // Size and pixmap are stored together only after success, as grab relies on the one to measure
  // the other.
  pixmapWidth_ = attributes.width;
  pixmapHeight_ = attributes.height;
  changedEverywhere();
}

// Run at setup and again when the window is reparented, since a window manager that starts or
// restarts puts the client into a different frame.
void X11WindowCaptureStream::followTopLevel() {
  Display* dpy = dpy_.get();
  x11::ErrorTrap trap(dpy);
  const Window top = x11::topLevelOf(dpy, window_);
  // A window manager's frame moves the window without configuring it.
  if (top && top != window_ && top != topLevel_) XSelectInput(dpy, top, StructureNotifyMask);
  topLevel_ = top;
  // The result is not used: failing to watch the frame doesn't end the recording.
  trap.failed();
}

// The position is translated to root coordinates because the window's own x and y are relative to
// its parent, which is usually the frame.
void X11WindowCaptureStream::updateFrame() {
  Display* dpy = dpy_.get();
  framePending_ = false;
  x11::ErrorTrap trap(dpy);
  Window child = 0;
  int x = 0, y = 0;
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(dpy, window_, &attributes) ||
      !XTranslateCoordinates(dpy, window_, root_, 0, 0, &x, &y, &child)) {
    return;
  }
  if (trap.failed()) return;
  std::lock_guard<std::mutex> guard(frameMutex_);
  // Locked only for the assignment, so a reader never waits for the server.
  frame_ = Rect{x - mainRoot_.x, y - mainRoot_.y, double(attributes.width), double(attributes.height)};
}

// A window whose attributes can't be read is taken as destroyed, which ends the recording, while
// one that is merely not viewable is hidden and may come back.
void X11WindowCaptureStream::checkVisibility() {
  visibilityPending_ = false;
  x11::ErrorTrap trap(dpy_.get());
  XWindowAttributes attributes{};
  const bool read = XGetWindowAttributes(dpy_.get(), window_, &attributes);
  if (trap.failed() || !read) {
    destroyed_ = true;
    return;
  }
  const bool hidden = attributes.map_state != IsViewable;
  // On the way back from hidden, the pixmap and the position are both taken again, as mapping
  // gives the window a new pixmap, and the warning is armed for the next time.
  if (hidden_ && !hidden) {
    warnedHidden_ = false;
    renamePending_ = true;
    framePending_ = true;
  }
  hidden_ = hidden;
}

// The order matters: a broken connection is checked before anything that talks to the server,
// visibility before the closed test because it can set destroyed_, and the renaming before the
// grab that needs the pixmap.
void X11WindowCaptureStream::loop() {
  x11::GrabPacer pacer(config_.minimumFrameIntervalFps);
  while (!stopRequested()) {
    drainEvents();
    if (broken_) {
      reportStop({"the connection to the X server was lost", kCaptureConnectionLost});
      return;
    }
    if (auto end = ending()) {
      reportStop(*end);
      return;
    }
    if (visibilityPending_ && !destroyed_) checkVisibility();
    if (destroyed_) {
      reportStop({name_ + " was closed", kCaptureDisplayGone});
      return;
    }
    if (hidden_ && !warnedHidden_) {
      warnedHidden_ = true;
      reportWarning("window-hidden", name_ + " is hidden: its last picture is kept until it shows again");
    }
    // While the window is hidden the flag stays set, so the renaming is put off until it shows and
    // not lost.
    if (renamePending_ && !hidden_) namePixmap();
    if (framePending_) updateFrame();

    const double now = hostTimeNow();
    // A hidden window has nothing new to show; the last picture stands.
    const bool damaged = damaged_ && !hidden_ && pixmap_;
    x11::GrabPacer::Action action = pacer.decide(now, damaged);
    // There is nothing to compare, but the pacer is still told, or the recheck would stay due and
    // the loop would spin.
    if (action == x11::GrabPacer::Action::recheck && (hidden_ || !pixmap_)) {
      pacer.grabbed(now);
      continue;
    }
    if (action == x11::GrabPacer::Action::wait) {
      waitUntil(pacer.wakeAt(damaged));
      continue;
    }
    // The attempt counts whether or not it succeeds, so a failed grab is paced like any other and
    // not repeated at once.
    pacer.grabbed(now);
    grab(action);
  }
}

// Empties the queue before acting on damage, so many notices lead to a single fetch.
void X11WindowCaptureStream::drainEvents() {
  Display* dpy = dpy_.get();
  while (!broken_ && XPending(dpy) > 0) {
    XEvent event;
    XNextEvent(dpy, &event);
    if (event.type == damageEventBase_ + XDamageNotify) {
      if (reinterpret_cast<const XDamageNotifyEvent&>(event).damage == damage_) damagePending_ = true;
      continue;
    }
    switch (event.type) {
      // Comes from the window or from its frame. Either may have moved, so the rectangle is always
      // read again, but only a new size of the window itself calls for a new pixmap; a plain move
      // keeps the one it has.
      case ConfigureNotify:
        if (event.xconfigure.window == window_ &&
            (event.xconfigure.width != pixmapWidth_ || event.xconfigure.height != pixmapHeight_)) {
          renamePending_ = true;
        }
        framePending_ = true;
        break;
      // A window manager may hide the frame and leave the client mapped:
      // either one changing is looked at.
      case MapNotify:
        if (event.xmap.window == window_ || event.xmap.window == topLevel_) visibilityPending_ = true;
        break;
      case UnmapNotify:
        if (event.xunmap.window == window_ || event.xunmap.window == topLevel_) visibilityPending_ = true;
        break;
      case DestroyNotify:
        if (event.xdestroywindow.window == window_) destroyed_ = true;
        break;
      case ReparentNotify:
        if (event.xreparent.window == window_) {
          followTopLevel();
          framePending_ = true;
        }
        break;
      default:
        break;
    }
  }
  if (damagePending_ && !broken_) fetchDamage();
}

void X11WindowCaptureStream::fetchDamage() {
  // Emptied before the grab, so a change made during it is reported again.
  Display* dpy = dpy_.get();
  damagePending_ = false;
  x11::ErrorTrap trap(dpy);
  // Moves the gathered damage into damageParts_ and leaves the damage object empty, which also
  // lets the server send the next notice.
  XDamageSubtract(dpy, damage_, None, damageParts_);
  int count = 0;
  XPtr<XRectangle> rects(XFixesFetchRegion(dpy, damageParts_, &count));
  for (int i = 0; i < count; ++i) {
    const XRectangle& r = rects.get()[i];
    damaged_ = true;
    // Adds to what is already there: rectangles pile up over several fetches until a grab uses
    // them.
    changed_.push_back({r.x, r.y, r.width, r.height});
  }
  trap.failed();
}

void X11WindowCaptureStream::waitUntil(double hostTime) {
  Display* dpy = dpy_.get();
  // Events that Xlib has already read off the socket would not wake the poll, so they are handled
  // first.
  if (XEventsQueued(dpy, QueuedAlready) > 0) return;
  const double seconds = std::max(0.0, hostTime - hostTimeNow());
  // Split into whole seconds and nanoseconds: 1.25 becomes 1 and 250000000. A time already past
  // gives 0, and the poll returns at once.
  timespec timeout{time_t(seconds), long((seconds - std::floor(seconds)) * 1e9)};
  // Wakes for X traffic or for the stream's own wake descriptor, which lets a request from another
  // thread cut the wait short. Only the latter is cleared here; X events are left for drainEvents.
  pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wakeFd(), POLLIN, 0}};
  if (ppoll(fds, 2, &timeout, nullptr) > 0 && (fds[1].revents & POLLIN)) clearWake();
}

// Takes a segment, fills it straight from the pixmap or through scratch_ when the sizes differ,
// and delivers it unless a recheck finds nothing new.
void X11WindowCaptureStream::grab(x11::GrabPacer::Action action) {
  Display* dpy = dpy_.get();
  auto segment = pool_->take(dpy, width_, height_, depth_);
  if (!segment) return;  // every frame is still held downstream: try again, still damaged
  damaged_ = false;
  const bool sameSize = pixmapWidth_ == width_ && pixmapHeight_ == height_;
  // Where this frame differs from the last one: the window's damage when
  // it fills the frame one to one, else anywhere.
  std::optional<std::vector<DamageRect>> changed;
  // Left empty, changed means the whole frame may differ. That is the case for a recheck too,
  // which looks for changes that no damage notice told of.
  if (sameSize && !everywhere_ && action != x11::GrabPacer::Action::recheck) {
    changed = std::move(changed_);
    mergeOverlapping(*changed);
  }
  changed_.clear();
  everywhere_ = false;
  const double time = hostTimeNow();
  bool grabbed = false;
  if (sameSize) {
    grabbed = XShmGetImage(dpy, pixmap_, segment->image, 0, 0, AllPlanes);
  } else {
    // Kept between grabs and made again only when the window's size changes. If making it fails,
    // the grab counts as failed and is tried again.
    if (!scratch_ || scratchWidth_ != pixmapWidth_ || scratchHeight_ != pixmapHeight_) {
      scratch_ = x11::createSegment(dpy, pixmapWidth_, pixmapHeight_, depth_);
      scratchWidth_ = pixmapWidth_;
      scratchHeight_ = pixmapHeight_;
    }
    if (scratch_ && XShmGetImage(dpy, pixmap_, scratch_->image, 0, 0, AllPlanes)) {
      const XImage& from = *scratch_->image;
      const XImage& to = *segment->image;
      fitPicture(reinterpret_cast<const uint8_t*>(from.data), size_t(from.bytes_per_line), pixmapWidth_,
                 pixmapHeight_, reinterpret_cast<uint8_t*>(to.data), size_t(to.bytes_per_line), width_, height_,
                 fitInside(pixmapWidth_, pixmapHeight_, width_, height_));
      grabbed = true;
    }
  }
  if (!grabbed) {
    // The pixmap went with a change not yet seen: name it again and retry.
    pool_->giveBack(std::move(segment));
    renamePending_ = true;
    changedEverywhere();
    return;
  }
  // The raw pointer stays good after wrap, because the frame made from the segment keeps it alive.
  x11::ShmSegment* raw = segment.get();
  auto frame = pool_->wrap(std::move(segment), width_, height_);
  // A recheck that finds the same pixels delivers nothing; dropping the frame on return sends its
  // segment back to the pool.
  if (action == x11::GrabPacer::Action::recheck && lastDelivered_ &&
      x11::samePixels(frame->baseAddress(), frame->bytesPerRow(), lastDelivered_->baseAddress(),
                      lastDelivered_->bytesPerRow(), width_, height_)) {
    return;
  }
  // The log numbers the frame, and both the segment and the frame carry that number, so a consumer
  // can look up what changed between two frames.
  raw->holds = damageLog_->record(std::move(changed));
  frame->setDamage(damageLog_, raw->holds);
  lastDelivered_ = frame;
  deliverFrame(std::move(frame), time);
}

}  // namespace

std::shared_ptr<CaptureStream> createX11WindowCaptureStream(const StreamConfiguration& configuration,
                                                            std::weak_ptr<StreamDelegate> delegate,
                                                            X11ScreenCaptureService::AudioSourceFactory audioSources) {
  return std::make_shared<X11WindowCaptureStream>(configuration, std::move(delegate), std::move(audioSources));
}

}  // namespace vireo
