// The session's event objects and diagnostic texts, built from plain values
// so that their keys, order and number forms are tested without a recording.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "capture/displays.h"
#include "common/json_value.h"
#include "session/start_params.h"

namespace vireo {

// The wall-clock moment of host time `hostTime`, in whole milliseconds since
// 1970, from the two clocks read now.
int64_t unixMsAt(double hostTime);

// The shortest decimal text that reads back as `value`, with at least one
// fractional digit (0.0, 1512.0, 0.1, 1e+21).
std::string shortestDecimalText(double value);

// "starting display <id> rect (x, y, w, h) → WxH @fps codec N Mbps".
std::string startLogMessage(uint32_t displayId, const Geometry& geometry, int fps, const std::string& codec,
                            int64_t bitrate);

// `cursorInVideo`: whether the capture draws the cursor into the frames.
JsonObject startedEvent(int64_t unixMs, const Geometry& geometry, const StartParams& params,
                        const std::string& codec, int64_t bitrate, bool cursorInVideo);

// The warning after "started" when a cursor log was asked for but the
// desktop does not show the pointer beside the picture (`reason` says why).
JsonObject noCursorLogWarning(const std::string& reason);

// "windows not found, not excluded: 7,9"
std::string windowMissingMessage(const std::vector<uint32_t>& missing);

// No recording or no usable file.
JsonObject shortStoppedEvent(const std::string& reason, int64_t frames);

// What the full "stopped" event says about a completed file.
struct StoppedFacts {
  std::filesystem::path out;
  std::optional<std::filesystem::path> cursorOut;  // only when the cursor log was written
  double durationMs = 0;
  int width = 0;
  int height = 0;
  int64_t frames = 0;
  int64_t dropped = 0;
  double scale = 1;
  int64_t cursorSamples = 0;
  int64_t finishMs = 0;
  std::string reason;
  std::string codec;
  std::optional<std::string> fatalMessage;
  bool isFinal = true;  // false: the file stays fragmented as recorded
};

// The "file-not-final" warning's message for the reason the writer gave.
std::string notFinalMessage(const std::string& reason);

// The full event up to "mixMs" ("mixed" false, "mixMs" 0), then "final" and,
// when a fatal error ended the recording, "error". "audioTracks" is added at
// the end.
JsonObject fullStoppedEvent(const StoppedFacts& facts);

// Sets "mixed" and "audioTracks", "mixMs", adds it to "finishMs", then the
// extra keys (replacing any of the same name).
void completeStoppedEvent(JsonObject& event, bool mixed, int64_t audioTracks, int64_t mixMs,
                          const JsonObject& extra);

}  // namespace vireo
