#include "platform/x11/x11_connection.h"

#include <atomic>
#include <future>
#include <map>
#include <thread>

namespace vireo::x11 {
namespace {

// Xlib's error handler is process-wide: one handler serves every
// connection, and a trap claims the errors of its own display only.
std::mutex gTrapMutex;
std::atomic<Display*> gTrapDisplay{nullptr};
std::atomic<int> gTrappedError{0};

int errorHandler(Display* display, XErrorEvent* event) {
  if (display == gTrapDisplay.load()) gTrappedError = event->error_code;
  return 0;
}

// Xlib prints "XIO: fatal IO error" itself unless told otherwise; the
// owner reports the loss in its own words.
int quietIoErrorHandler(Display*) { return 0; }

struct BrokenHandler {
  std::function<void()> onBroken;
};

void ioErrorExit(Display*, void* data) {
  // Returning instead of exiting leaves the connection marked dead: every
  // later request on it fails at once.
  auto* handler = static_cast<BrokenHandler*>(data);
  if (handler && handler->onBroken) handler->onBroken();
}

void installHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(errorHandler);
    XSetIOErrorHandler(quietIoErrorHandler);
  });
}

std::atomic<bool> gSharedBroken{false};

// The broken-connection callbacks, kept until their connection is closed
// (Xlib may call one while the connection closes).
std::mutex gHandlersMutex;
std::map<Display*, std::unique_ptr<BrokenHandler>> gHandlers;

}  // namespace

void DisplayCloser::operator()(Display* display) const {
  if (!display) return;
  XCloseDisplay(display);
  std::lock_guard<std::mutex> guard(gHandlersMutex);
  gHandlers.erase(display);
}

DisplayPtr openDisplay(std::function<void()> onBroken) {
  installHandlers();
  Display* display = XOpenDisplay(nullptr);
  if (!display) return nullptr;
  auto handler = std::make_unique<BrokenHandler>(BrokenHandler{std::move(onBroken)});
  XSetIOErrorExitHandler(display, ioErrorExit, handler.get());
  std::lock_guard<std::mutex> guard(gHandlersMutex);
  gHandlers[display] = std::move(handler);
  return DisplayPtr(display);
}

bool serverAnswersWithin(std::chrono::milliseconds limit) {
  static std::atomic<bool> probing{false};
  if (probing.exchange(true)) return false;
  auto answered = std::make_shared<std::promise<void>>();
  std::future<void> done = answered->get_future();
  std::thread([answered] {
    if (DisplayPtr display = openDisplay()) XSync(display.get(), False);
    probing = false;
    answered->set_value();
  }).detach();
  return done.wait_for(limit) == std::future_status::ready;
}

Display* sharedDisplay() {
  static Display* display = [] {
    // Never closed: the services use it until the process ends.
    return openDisplay([] { gSharedBroken = true; }).release();
  }();
  return gSharedBroken ? nullptr : display;
}

ErrorTrap::ErrorTrap(Display* display) : display_(display), lock_(gTrapMutex) {
  XSync(display_, False);
  gTrappedError = 0;
  gTrapDisplay = display_;
}

ErrorTrap::~ErrorTrap() {
  XSync(display_, False);
  gTrapDisplay = nullptr;
}

bool ErrorTrap::failed() {
  XSync(display_, False);
  errorCode_ = gTrappedError;
  return errorCode_ != 0;
}

}  // namespace vireo::x11
