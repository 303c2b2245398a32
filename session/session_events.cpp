#include "session/session_events.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "common/decimal.h"

namespace vireo {

std::string shortestDecimalText(double value) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, result.ptr);
  if (text.find_first_of(".eni") == std::string::npos) text += ".0";
  return text;
}

std::string startLogMessage(uint32_t displayId, const Geometry& geometry, int fps, const std::string& codec,
                            int64_t bitrate) {
  const Rect& r = geometry.rect;
  return "starting display " + std::to_string(displayId) + " rect (" + shortestDecimalText(r.x) + ", " +
         shortestDecimalText(r.y) + ", " + shortestDecimalText(r.width) + ", " + shortestDecimalText(r.height) +
         ") \u2192 " + std::to_string(geometry.width) + "x" + std::to_string(geometry.height) + " @" +
         std::to_string(fps) + " " + codec + " " + std::to_string(bitrate / 1'000'000) + " Mbps";
}

JsonObject startedEvent(int64_t unixMs, const Geometry& geometry, const StartParams& params,
                        const std::string& codec, int64_t bitrate) {
  return JsonObject{{"event", "started"},
                    {"unixMs", unixMs},
                    {"width", geometry.width},
                    {"height", geometry.height},
                    {"scale", geometry.scale},
                    {"fps", params.fps},
                    {"displayId", params.displayId},
                    {"rect", rectObject(geometry.rect)},
                    {"codec", codec},
                    {"bitrate", bitrate},
                    {"cursorInVideo", params.debugShowCursor}};
}

std::string windowMissingMessage(const std::vector<uint32_t>& missing) {
  std::string text = "windows not found, not excluded: ";
  for (size_t k = 0; k < missing.size(); ++k) {
    if (k > 0) text += ",";
    text += std::to_string(missing[k]);
  }
  return text;
}

JsonObject shortStoppedEvent(const std::string& reason, int64_t frames) {
  return JsonObject{{"event", "stopped"}, {"out", nullptr},     {"cursorOut", nullptr},
                    {"durationMs", 0},    {"frames", frames}, {"reason", reason}};
}

JsonObject fullStoppedEvent(const StoppedFacts& facts) {
  JsonObject event{{"event", "stopped"},
                   {"out", facts.out.string()},
                   {"cursorOut", facts.cursorOut ? JsonValue(facts.cursorOut->string()) : JsonValue(nullptr)},
                   {"durationMs", decimalNumber(facts.durationMs, 1)},
                   {"width", facts.width},
                   {"height", facts.height},
                   {"frames", facts.frames},
                   {"dropped", facts.dropped},
                   {"scale", facts.scale},
                   {"cursorSamples", facts.cursorSamples},
                   {"finishMs", facts.finishMs},
                   {"reason", facts.reason},
                   {"codec", facts.codec},
                   {"mixed", false},
                   {"mixMs", 0}};
  if (facts.fatalMessage) event.set("error", *facts.fatalMessage);
  return event;
}

void completeStoppedEvent(JsonObject& event, bool mixed, int64_t audioTracks, int64_t mixMs,
                          const JsonObject& extra) {
  event.set("mixed", mixed);
  event.set("audioTracks", audioTracks);
  event.set("mixMs", mixMs);
  int64_t finishMs = 0;
  if (const JsonValue* previous = event.find("finishMs")) {
    if (const int64_t* value = previous->get<int64_t>()) finishMs = *value;
  }
  event.set("finishMs", finishMs + mixMs);
  for (const auto& [key, value] : extra.entries()) event.set(key, value);
}

std::optional<std::string> writeFileAtomically(const std::filesystem::path& path, const std::string& text) {
  const std::filesystem::path temp =
      path.parent_path() / ("." + path.filename().string() + ".tmp-" + std::to_string(getpid()));
  auto failure = [&](int error) {
    ::unlink(temp.c_str());
    return std::optional<std::string>(std::string(std::strerror(error)) + ": " + path.string());
  };
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::string(std::strerror(errno)) + ": " + path.string();
  size_t offset = 0;
  while (offset < text.size()) {
    const ssize_t n = ::write(fd, text.data() + offset, text.size() - offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return failure(error);
    }
    offset += static_cast<size_t>(n);
  }
  // A full disk can surface only at close; the rename must not publish a short file.
  int error = ::fsync(fd) == 0 ? 0 : errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) return failure(error);
  if (::rename(temp.c_str(), path.c_str()) != 0) return failure(errno);
  return std::nullopt;
}

}  // namespace vireo
