#include "session/event_stream.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace vireo {
namespace {

std::atomic<int> gOutFd{1};
std::atomic<int> gErrFd{2};

std::mutex& eventLock() {
  // Created once on first use (thread-safe static) and never destroyed, so
  // threads still emitting during exit find it alive.
  static auto* lock = new std::mutex;
  return *lock;
}

}  // namespace

void writeAll(int fd, std::string_view bytes) {
  size_t offset = 0;
  while (offset < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + offset, bytes.size() - offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) return;
    offset += static_cast<size_t>(n);
  }
}

void logLine(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 8);
  line += "vireo: ";
  line += message;
  line += '\n';
  writeAll(gErrFd.load(), line);
}

void emitEvent(const JsonObject& event) {
  auto text = serializeJson(event);
  if (!text) {
    logLine("could not encode event " + debugDescription(event));
    return;
  }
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

void setOutputDescriptorsForTesting(int outFd, int errFd) {
  gOutFd = outFd;
  gErrFd = errFd;
}

}  // namespace vireo
