// One window chosen in the desktop's ScreenCast dialog (the portal's window
// source): the portal session is started on a thread of its own, since the
// user answers when they will, and once the portal started it the session is
// kept for the capture stream that records the window. The portal's restore
// token for windows is kept under its own key, so the next pick can bring the
// same window back without the dialog where the portal can.
//
// Threads: begin() and cancel() from any thread; the completion runs on the
// pick's thread; take() once, from the stream's control thread.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/screen_capture_service.h"
#include "platform/wayland/cursor_mode_choice.h"
#include "platform/wayland/portal_screencast.h"

namespace vireo {

class WaylandWindowPick : public WindowPick, public std::enable_shared_from_this<WaylandWindowPick> {
 public:
  // What the stream takes over: the started session and its one stream.
  struct Chosen {
    std::unique_ptr<PortalScreenCast> portal;
    PortalStream stream;
    CursorModeChoice cursor;
  };

  // `pixelsPerPoint` turns the window stream's pixels into points.
  WaylandWindowPick(std::filesystem::path tokenPath, double pixelsPerPoint, bool showsCursor);
  ~WaylandWindowPick() override;

  // Asks the portal on a new thread, which holds the pick until it is done.
  void begin(WindowPickCompletion completion);
  void cancel() override;

  // The chosen window's number (its PipeWire node); 0 until chosen.
  uint32_t windowId() const { return windowId_; }
  double pixelsPerPoint() const { return pixelsPerPoint_; }
  // The session, once: nothing before the choice or after a stream took it.
  std::optional<Chosen> take();

 private:
  std::optional<CaptureError> choose();
  // The size of the window stream's first buffer, waited for at most
  // kFirstBufferWait (a stop cuts it short); nothing when none came.
  std::optional<std::pair<int, int>> firstBufferSize(PortalScreenCast& portal, uint32_t nodeId);

  // A window's stream sends its picture at once; a producer that sends none
  // leaves the portal's size.
  static constexpr std::chrono::seconds kFirstBufferWait{5};

  const std::filesystem::path tokenPath_;
  const double pixelsPerPoint_;
  const bool showsCursor_;
  int wakeFd_ = -1;
  std::atomic<bool> cancelled_{false};
  std::atomic<uint32_t> windowId_{0};
  std::mutex mutex_;
  std::optional<Chosen> chosen_;
};

}  // namespace vireo
