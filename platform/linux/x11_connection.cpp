/*
 * Xlib reports errors late, so a trap syncs with the server at each boundary to tie the stored
 * code to the requests made in between.
 */
#include "platform/linux/x11_connection.h"

#include <atomic>

namespace vireo::x11 {
namespace {

// The handler is process-wide in Xlib, so traps are serialised.
std::mutex gTrapMutex;
std::atomic<int> gTrappedError{0};

int trapHandler(Display*, XErrorEvent* event) {
  gTrappedError = event->error_code;
  return 0;
}

}  // namespace

Display* sharedDisplay() {
  static Display* display = [] {
    XInitThreads();
    return XOpenDisplay(nullptr);
  }();
  return display;
}

ErrorTrap::ErrorTrap(Display* display) : display_(display), lock_(gTrapMutex) {
  // Errors of earlier requests still go to the previous handler, before the code is reset.
  XSync(display_, False);
  gTrappedError = 0;
  previous_ = XSetErrorHandler(trapHandler);
}

ErrorTrap::~ErrorTrap() {
  // Late errors must arrive before the old handler returns.
  XSync(display_, False);
  XSetErrorHandler(previous_);
}

bool ErrorTrap::failed() {
  XSync(display_, False);
  errorCode_ = gTrappedError;
  return errorCode_ != 0;
}

}  // namespace vireo::x11
