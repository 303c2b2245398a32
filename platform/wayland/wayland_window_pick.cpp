/*
 * Runs one window choice through the desktop's portal on a detached thread and parks the started
 * session until a stream takes it. begin() drives choose(), which connects, asks for a window,
 * learns its size from a first buffer and saves the restore token; only then does the completion
 * get a target. The session and its stream details sit in one optional under the mutex, which
 * take() empties and the destructor clears if nobody did. cancel() reaches the waiting thread
 * through a flag and an eventfd.
 */
#include "platform/wayland/wayland_window_pick.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <thread>
#include <utility>

#include "common/diagnostic_line.h"
#include "platform/wayland/pipewire_stream.h"
#include "platform/wayland/restore_token_store.h"
#include "platform/wayland/wayland_screen_capture_service.h"
#include "platform/wayland/window_source.h"

namespace vireo {

// A scale of zero or less becomes 1.0, because begin() divides by it. If the eventfd cannot be
// made, the descriptor is negative and a cancel works through the flag alone.
WaylandWindowPick::WaylandWindowPick(std::filesystem::path tokenPath, double pixelsPerPoint, bool showsCursor)
    : tokenPath_(std::move(tokenPath)),
      pixelsPerPoint_(pixelsPerPoint > 0 ? pixelsPerPoint : 1.0),
      showsCursor_(showsCursor),
      wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WaylandWindowPick::~WaylandWindowPick() {
  std::optional<Chosen> left;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    left = std::move(chosen_);
  }
  if (left && left->portal) {
    // A choice no stream took: its session closes off this thread, as
    // closing waits (bounded) on the portal and the last holder may be the
    // main queue.
    std::thread([portal = std::move(left->portal)] { portal->close(); }).detach();
  }
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void WaylandWindowPick::begin(WindowPickCompletion completion) {
  // The captured shared pointer keeps the pick alive until the completion has returned, so the
  // pick must already be owned by a shared_ptr when this is called.
  std::thread([self = shared_from_this(), completion = std::move(completion)] {
    if (auto error = self->choose()) {
      completion(std::nullopt, error);
      return;
    }
    std::optional<std::pair<int, int>> size;
    {
      std::lock_guard<std::mutex> guard(self->mutex_);
      if (self->chosen_) size = self->chosen_->stream.size;
    }
    WindowTarget target;
    // Pixels become points here: a 1600 by 1200 stream at 2 pixels per point gives an 800 by 600
    // frame.
    target.windowId = self->windowId_;
    // The window's place on the desktop is not told: its content starts at 0, 0.
    target.frame = Rect{0, 0, size->first / self->pixelsPerPoint_, size->second / self->pixelsPerPoint_};
    completion(target, std::nullopt);
  }).detach();
}

void WaylandWindowPick::cancel() {
  // The flag is set before the wake-up, so a thread woken by the descriptor already finds it true.
  // The eventfd keeps its count until read, so a cancel that comes before the wait is not lost.
  cancelled_ = true;
  const uint64_t one = 1;
  if (wakeFd_ >= 0) [[maybe_unused]] auto n = write(wakeFd_, &one, sizeof one);
}

std::optional<WaylandWindowPick::Chosen> WaylandWindowPick::take() {
  std::lock_guard<std::mutex> guard(mutex_);
  // Moving out of an optional would leave it engaged with an empty session; the exchange resets
  // it, so a second call gets nothing.
  return std::exchange(chosen_, std::nullopt);
}

// Blocks the pick's thread while the user decides. The session stays in a local pointer until the
// last step, so each earlier return destroys it and leaves nothing for take().
std::optional<CaptureError> WaylandWindowPick::choose() {
  if (cancelled_) return CaptureError{"stopped before the desktop was asked for the window", kWaylandBadConfiguration};
  auto portal = std::make_unique<PortalScreenCast>(wakeFd_);
  if (auto error = portal->connect()) return CaptureError{*error, kWaylandNoPortal};
  if (auto missing = windowSourceUnavailable(portal->availableSourceTypes())) {
    return CaptureError{*missing, kWaylandNoPortal};
  }
  RestoreTokenStore tokens(tokenPath_);
  PortalRequest request;
  request.sourceType = kPortalSourceWindow;
  const CursorModeChoice cursor = chooseCursorMode(portal->availableCursorModes(), showsCursor_);
  request.cursorMode = cursor.mode;
  request.restoreToken = tokens.token(RestoreTokenStore::kWindowKey);
  PortalResult result = portal->start(request, cancelled_);
  if (std::optional<CaptureError> error = portalStartError(result)) {
    // Without this the next pick would send the same rejected token again.
    if (result.outcome == PortalOutcome::cancelled && result.tokenRejected) tokens.forget(RestoreTokenStore::kWindowKey);
    return error;
  }
  PortalStream stream = result.streams.front();
  // The size decides the video's. The portal's answer may give the largest
  // size the window's stream can take (GNOME's does) rather than the
  // window's: its first buffer tells.
  if (auto seen = firstBufferSize(*portal, stream.nodeId)) stream.size = seen;
  // Checked after the buffer wait, which a cancel cuts short, so a cancelled pick ends as stopped
  // and not as one without a size.
  if (cancelled_) return CaptureError{"stopped while the desktop was asked for the window", kWaylandBadConfiguration};
  if (!stream.size || stream.size->first <= 0 || stream.size->second <= 0) {
    return CaptureError{"the desktop's screen-sharing portal did not tell the chosen window's size",
                        kWaylandPortalFailed};
  }
  if (result.restoreToken) {
    if (auto error = tokens.store(RestoreTokenStore::kWindowKey, *result.restoreToken)) {
      logLine("the desktop's window choice is not kept, so it asks again at the next pick: " + *error);
    }
  }
  std::lock_guard<std::mutex> guard(mutex_);
  windowId_ = stream.nodeId;
  chosen_ = Chosen{std::move(portal), stream, cursor};
  return std::nullopt;
}

std::optional<std::pair<int, int>> WaylandWindowPick::firstBufferSize(PortalScreenCast& portal, uint32_t nodeId) {
  std::string failure;
  const int fd = portal.openPipeWireRemote(failure);
  if (fd < 0) {
    logLine("the chosen window's stream could not be opened to learn its size: " + failure);
    return std::nullopt;
  }
  // Declared before the peek stream, so they outlive it: its handlers hold references to them.
  std::mutex mutex;
  std::condition_variable seen;
  std::optional<std::pair<int, int>> size;
  bool ended = false;
  PipeWireStream peek;
  PipeWireStream::Handlers handlers;
  handlers.onFrame = [&](const StreamFrameView& frame) {
    std::lock_guard<std::mutex> guard(mutex);
    if (!size && frame.width > 0 && frame.height > 0) size = std::make_pair(frame.width, frame.height);
    seen.notify_all();
    return false;
  };
  handlers.onEnd = [&](const std::string&) {
    std::lock_guard<std::mutex> guard(mutex);
    ended = true;
    seen.notify_all();
  };
  if (auto error = peek.start(fd, nodeId, 30, std::move(handlers))) {
    logLine("the chosen window's stream could not be opened to learn its size: " + *error);
    return std::nullopt;
  }
  {
    // In short steps, so a stop is seen.
    std::unique_lock<std::mutex> lock(mutex);
    const auto deadline = std::chrono::steady_clock::now() + kFirstBufferWait;
    // cancel() does not signal this condition variable, so the flag is polled: a cancel is noticed
    // after about 100 ms instead of at the deadline.
    while (!size && !ended && !cancelled_ && std::chrono::steady_clock::now() < deadline) {
      seen.wait_for(lock, std::chrono::milliseconds(100));
    }
  }
  // Stopped with the mutex free, since a handler may be waiting for it at this moment.
  peek.stop();
  std::lock_guard<std::mutex> guard(mutex);
  return size;
}

}  // namespace vireo
