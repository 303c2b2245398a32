/*
 * Builds the events and message texts of a recording and converts host-clock times to Unix
 * milliseconds. The builders only return values; writing them out is left to the caller. The full
 * stopped event is made in two steps: fullStoppedEvent fills it with the mix still marked as not
 * done, and completeStoppedEvent later puts in the mix result and its time.
 */
#include "session/session_events.h"

#include <charconv>

#include "common/decimal.h"
#include "platform/clock.h"

namespace vireo {

// Takes the age of hostTime on the host clock and subtracts it from the wall clock. With hostTime
// 99.5, host clock 100 and wall clock 1000, the result is 999500. The clocks are read back to back
// because a delay between the readings shifts the result by that much.
int64_t unixMsAt(double hostTime) {
  const double h = hostTimeNow();
  const double u = wallTimeNow();
  return static_cast<int64_t>(roundHalfAway((u - (h - hostTime)) * 1000));
}

std::string shortestDecimalText(double value) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, result.ptr);
  // to_chars writes whole numbers such as 1440 without a point, so this one becomes 1440.0. Text
  // with a point or an exponent, and inf or nan, is kept: the letters e, n and i catch these.
  if (text.find_first_of(".eni") == std::string::npos) text += ".0";
  return text;
}

std::string startLogMessage(uint32_t displayId, const Geometry& geometry, int fps, const std::string& codec,
                            int64_t bitrate) {
  const Rect& r = geometry.rect;
  // The bitrate is cut to whole megabits: 12,500,000 shows as 12 Mbps.
  return "starting display " + std::to_string(displayId) + " rect (" + shortestDecimalText(r.x) + ", " +
         shortestDecimalText(r.y) + ", " + shortestDecimalText(r.width) + ", " + shortestDecimalText(r.height) +
         ") \u2192 " + std::to_string(geometry.width) + "x" + std::to_string(geometry.height) + " @" +
         std::to_string(fps) + " " + codec + " " + std::to_string(bitrate / 1'000'000) + " Mbps";
}

JsonObject startedEvent(int64_t unixMs, const Geometry& geometry, const StartParams& params,
                        const std::string& codec, int64_t bitrate, bool cursorInVideo) {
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
                    {"cursorInVideo", cursorInVideo}};
}

JsonObject noCursorLogWarning(const std::string& reason) {
  return JsonObject{{"event", "warning"},
                    {"code", "no-cursor-log"},
                    {"message", "the cursor log stays empty: " + reason}};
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

std::string notFinalMessage(const std::string& reason) {
  return "could not finish the file in place; it stays fragmented as recorded, every track readable: " + reason;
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
                   {"mixMs", 0},
                   {"final", facts.isFinal}};
  // The key is left out when there is no fatal message.
  if (facts.fatalMessage) event.set("error", *facts.fatalMessage);
  return event;
}

void completeStoppedEvent(JsonObject& event, bool mixed, int64_t audioTracks, int64_t mixMs,
                          const JsonObject& extra) {
  event.set("mixed", mixed);
  event.set("audioTracks", audioTracks);
  event.set("mixMs", mixMs);
  int64_t finishMs = 0;
  // A missing finishMs, or one not held as int64_t, counts as zero. The mix time is added to it:
  // 120 with a mixMs of 300 gives 420.
  if (const JsonValue* previous = event.find("finishMs")) {
    if (const int64_t* value = previous->get<int64_t>()) finishMs = *value;
  }
  event.set("finishMs", finishMs + mixMs);
  // Comes last so that an entry in extra wins over a value set above under the same key.
  for (const auto& [key, value] : extra.entries()) event.set(key, value);
}

}  // namespace vireo
