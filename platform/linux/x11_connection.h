// The X display connection that the main thread's services share (displays,
// pointer, cursor). Opened on first use from $DISPLAY; other threads (capture)
// open their own.
#pragma once

#include <X11/Xlib.h>

#include <mutex>

namespace vireo::x11 {

// The shared connection, or nullptr when no X server can be reached.
Display* sharedDisplay();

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
  int (*previous_)(Display*, XErrorEvent*) = nullptr;
  int errorCode_ = 0;
  std::unique_lock<std::mutex> lock_;
};

}  // namespace vireo::x11
