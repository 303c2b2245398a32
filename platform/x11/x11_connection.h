// X display connections. The main thread's services (displays, pointer,
// cursor) share one connection; other threads (screen capture, content
// listing) open their own. No X failure ends the process: a broken
// connection is reported to its owner, and X errors outside an ErrorTrap
// are ignored (a window that vanished between two requests is normal).
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace vireo::x11 {

// The shared connection, or nullptr when no X server can be reached or the
// connection to it broke (the services then fail as without a server).
Display* sharedDisplay();

// False when a new connection to $DISPLAY and one round trip on it took
// longer than `limit` (the server is stopped or hung). The probe runs on a
// thread of its own, left behind while the server stays silent; until it
// returns, later probes answer false at once.
bool serverAnswersWithin(std::chrono::milliseconds limit);

// Closes a connection opened by openDisplay.
struct DisplayCloser {
  void operator()(Display* display) const;
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Frees what Xlib allocated for a reply (XFree).
struct XFreeDeleter {
  void operator()(void* p) const {
    if (p) XFree(p);
  }
};
template <typename T>
using XPtr = std::unique_ptr<T, XFreeDeleter>;

// A private connection to $DISPLAY. When the server goes away, Xlib calls
// `onBroken` once (on the thread that made the failing call) and the
// connection's requests fail from then on; the process goes on. The
// callback must outlive the connection.
DisplayPtr openDisplay(std::function<void()> onBroken = {});

// Catches asynchronous X errors raised by the requests made while it lives,
// instead of the default handler that ends the process.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // Syncs with the server and tells whether any request failed.
  bool failed();
  int lastErrorCode() const { return errorCode_; }

 private:
  Display* display_;
  int errorCode_ = 0;
  std::unique_lock<std::mutex> lock_;
};

}  // namespace vireo::x11
