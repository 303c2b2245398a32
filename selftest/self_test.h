// The "--selftest <out.mp4>" mode: writes a few seconds of generated frames
// (and tones) on a simulated host clock through the real timeline, writer,
// recorder, cursor log and mixdown, then prints one result line. Runs on the
// main thread from start to end and blocks on the recorder's queue per frame.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json_value.h"
#include "platform/cursor_service.h"
#include "platform/platform.h"

namespace vireo {

inline constexpr const char* kSelfTestUsage =
    "usage: vireo --selftest <out.mp4> [--size WxH] [--fps N] [--seconds S] [--audio] [--pause] [--pace]";

struct SelfTestOptions {
  int64_t width = 2880;  // pixels
  int64_t height = 1800;
  int64_t fps = 60;
  double seconds = 3.0;  // length of the generated video
  std::string codec = "auto";
  bool audio = false;
  bool pause = false;  // pause from 1 s to 2 s and add a second of frames
  bool pace = false;   // real-time hand-off and a live writer
  double tail = 0;     // seconds beyond the last frame at which the file is cut
  bool mix = true;
  bool loud = false;   // tone amplitude 0.9 instead of 0.2
  bool noise = false;  // noise frames instead of the pattern

  bool operator==(const SelfTestOptions&) const = default;
};

// The options among `arguments` (those after the output path). Anywhere,
// repeatable, the last one wins; a value that does not parse keeps the
// previous value (the tail becomes 0); unknown arguments are ignored.
SelfTestOptions parseSelfTestOptions(const std::vector<std::string>& arguments);

// The number of frames to generate: seconds × fps rounded half away from
// zero, plus fps with a pause. Nothing when the run must not go on: fps not
// positive or beyond what the writer takes, a count that is negative or not
// a 64-bit integer, a size beyond the writer's integers, a tail that is not
// finite (the cursor track would never reach the cut) or longer than a day
// (the track would fill memory first).
std::optional<int64_t> selfTestFrameCount(const SelfTestOptions& options);

// <out without its extension>.cursor.json
std::filesystem::path selfTestCursorLogLocation(const std::filesystem::path& out);
// <folder of out>/<name of out without its extension>-cursors
std::filesystem::path selfTestCursorsFolder(const std::filesystem::path& out);

// The simulated custom cursor: 20 × 20 pixels at one pixel per point, a pink
// disc with a white bar, hot spot (10, 10), premultiplied ARGB.
std::vector<uint32_t> selfTestCustomCursorPixels();

// How a run ended: the exit code (0 done, 64 a usage error, 3 any other
// failure) with the result line, or the error to report.
struct SelfTestOutcome {
  int exitCode = 0;
  JsonObject report;         // exit code 0
  std::string errorMessage{};  // otherwise
  std::string errorCode{};
};

// `args` are the arguments after "--selftest".
SelfTestOutcome runSelfTest(Platform& platform, const std::vector<std::string>& args);

}  // namespace vireo
