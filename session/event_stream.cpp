/*
 * Turns events into single lines on the output descriptor and pairs errors and warnings with a
 * diagnostic line. Both reporters go through emitEvent first, which encodes outside the lock and
 * holds it only for the write.
 */
#include "session/event_stream.h"

#include <atomic>
#include <mutex>

namespace vireo {
namespace {

std::atomic<int> gOutFd{1};

std::mutex& eventLock() {
  // Created once on first use (thread-safe static) and never destroyed, so
  // threads still emitting during exit find it alive.
  static auto* lock = new std::mutex;
  return *lock;
}

}  // namespace

void emitEvent(const JsonObject& event) {
  auto text = serializeJson(event);
  if (!text) {
    logLine("could not encode event " + debugDescription(event));
    return;
  }
  // The line end joins the text before the write, so one locked call carries the whole line and
  // other threads' events cannot land inside it.
  text->push_back('\n');
  std::lock_guard<std::mutex> guard(eventLock());
  writeAll(gOutFd.load(), *text);
}

void emitError(const std::string& message, const std::string& code, bool fatal) {
  JsonObject event{{"event", "error"}, {"message", message}, {"code", code}};
  if (fatal) event.set("fatal", true);
  emitEvent(event);
  logLine("error [" + code + "] " + message);
}

void emitWarning(const std::string& message, const std::string& code) {
  emitEvent(JsonObject{{"event", "warning"}, {"code", code}, {"message", message}});
  logLine("warning [" + code + "] " + message);
}

void setOutputDescriptorsForTesting(int outFd, int errFd) {
  gOutFd = outFd;
  setDiagnosticDescriptorForTesting(errFd);
}

}  // namespace vireo
