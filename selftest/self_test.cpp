#include "selftest/self_test.h"

#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <variant>

#include "capture/capture_writer.h"
#include "capture/recorder.h"
#include "capture/timeline.h"
#include "common/atomic_file.h"
#include "common/decimal.h"
#include "common/diagnostic_line.h"
#include "common/paths.h"
#include "cursor/cursor_log.h"
#include "cursor/cursor_shapes.h"
#include "cursor/cursor_track.h"
#include "mixdown/mixdown.h"
#include "platform/clock.h"
#include "selftest/synthetic_sources.h"

namespace vireo {
namespace {

namespace fs = std::filesystem;

// Frames and tones are stamped from this far after the loop is prepared.
constexpr double kBaseDelay = 0.25;
constexpr double kPauseStart = 1.0;  // seconds after the base time
constexpr double kPauseEnd = 2.0;
constexpr double kCursorLead = 0.05;  // the cursor track starts this much before the base time
constexpr double kCursorHz = 120;
constexpr double kShapeSeconds = 0.75;  // each simulated cursor shows this long
constexpr double kQuietAmplitude = 0.2;
constexpr double kLoudAmplitude = 0.9;
// 2^63: the first double that no 64-bit integer can hold.
constexpr double kInt64Limit = 9223372036854775808.0;
// The longest tail taken: the cursor track holds a sample for every 1/120 s
// up to the cut, so a longer one only fills memory.
constexpr double kMaxTailSeconds = 86400;

constexpr int kCustomSide = 20;
constexpr uint32_t kPinkRed = 255, kPinkGreen = 45, kPinkBlue = 85;

// A decimal integer: an optional sign, then digits only.
std::optional<int64_t> parseInteger(const std::string& text) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  const char* digits = begin;
  if (digits != end && (*digits == '+' || *digits == '-')) ++digits;
  if (digits == end) return std::nullopt;
  for (const char* p = digits; p != end; ++p) {
    if (!std::isdigit(static_cast<unsigned char>(*p))) return std::nullopt;
  }
  // from_chars takes a minus sign but not a plus sign.
  if (*begin == '+') begin = digits;
  int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// A floating-point number spanning the whole text, no leading white space.
std::optional<double> parseNumber(const std::string& text) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

void applySize(const std::string& text, SelfTestOptions& options) {
  std::vector<int64_t> numbers;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('x', start);
    if (end == std::string::npos) end = text.size();
    const std::string piece = text.substr(start, end - start);
    if (!piece.empty()) {
      if (auto value = parseInteger(piece)) numbers.push_back(*value);
    }
    start = end + 1;
  }
  if (numbers.size() == 2) {
    options.width = numbers[0];
    options.height = numbers[1];
  }
}

// The message of the recorder's last fatal callback. Written on the
// recorder's queue, read by the main thread after each synchronous hand-off.
class FatalHolder {
 public:
  void store(std::string message) {
    std::lock_guard<std::mutex> guard(mutex_);
    message_ = std::move(message);
  }
  std::optional<std::string> message() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return message_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> message_;
};

// On the recorder's queue: the chunks of `tone` complete by `now`.
void handOverTone(Recorder& recorder, SineSource& tone, AudioTrack track, double now, double start) {
  for (const AudioSampleBuffer& buffer : tone.nextBuffers(now, start)) recorder.recordAudio(buffer, track);
}

SelfTestOutcome failed(std::string message, std::string code) { return {3, {}, std::move(message), std::move(code)}; }

SelfTestOutcome usageError() { return {64, {}, kSelfTestUsage, "bad-args"}; }

SelfTestOutcome writerFailed(const std::string& description) { return failed("writer: " + description, "writer-failed"); }

int64_t elapsedMs(double since) {
  return static_cast<int64_t>((hostTimeNow() - since) * 1000);
}

// The arrow, I-beam and pointing hand of the standard table, then the
// custom cursor. A row the cursor theme lacks becomes a cursor without an
// image, which the registry counts as the shape before it (or the arrow).
std::vector<CursorRef> simulatedCursors(CursorService* service) {
  std::vector<StandardCursor> table;
  if (service) table = service->standardCursors();
  std::vector<CursorRef> cursors;
  for (const char* id : {"arrow", "iBeam", "pointingHand"}) {
    CursorRef found;
    for (const StandardCursor& row : table) {
      if (row.id == id && row.cursor) found = row.cursor;
    }
    cursors.push_back(found ? found : makeCursor(0, 0, Point{}, {}));
  }
  cursors.push_back(makeCursor(kCustomSide, kCustomSide, Point{10, 10}, selfTestCustomCursorPixels()));
  return cursors;
}

}  // namespace

SelfTestOptions parseSelfTestOptions(const std::vector<std::string>& arguments) {
  SelfTestOptions options;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& name = arguments[i];
    const bool takesValue =
        name == "--size" || name == "--fps" || name == "--seconds" || name == "--codec" || name == "--tail";
    std::string value;
    if (takesValue) {
      // The next argument is the value whatever it looks like.
      if (i + 1 < arguments.size()) value = arguments[++i];
      if (name == "--size") {
        applySize(value, options);
      } else if (name == "--fps") {
        if (auto fps = parseInteger(value)) options.fps = *fps;
      } else if (name == "--seconds") {
        if (auto seconds = parseNumber(value)) options.seconds = *seconds;
      } else if (name == "--tail") {
        options.tail = parseNumber(value).value_or(0);
      } else {
        options.codec = value;
      }
    } else if (name == "--audio") {
      options.audio = true;
    } else if (name == "--pause") {
      options.pause = true;
    } else if (name == "--pace") {
      options.pace = true;
    } else if (name == "--no-mix") {
      options.mix = false;
    } else if (name == "--loud") {
      options.loud = true;
    } else if (name == "--noise") {
      options.noise = true;
    }
  }
  return options;
}

std::optional<int64_t> selfTestFrameCount(const SelfTestOptions& options) {
  constexpr int64_t kIntMax = std::numeric_limits<int>::max();
  constexpr int64_t kIntMin = std::numeric_limits<int>::min();
  // The writer takes its rate and size as int.
  if (options.fps <= 0 || options.fps > kIntMax) return std::nullopt;
  if (options.width < kIntMin || options.width > kIntMax) return std::nullopt;
  if (options.height < kIntMin || options.height > kIntMax) return std::nullopt;
  // The cursor track runs up to the cut; with a tail that is not finite it
  // would never end, with one beyond a day memory runs out first.
  if (!std::isfinite(options.tail) || options.tail > kMaxTailSeconds) return std::nullopt;
  const double frames = roundHalfAway(options.seconds * double(options.fps));
  if (!(frames >= 0) || !(frames < kInt64Limit)) return std::nullopt;
  int64_t n = static_cast<int64_t>(frames);
  if (options.pause) {
    if (n > std::numeric_limits<int64_t>::max() - options.fps) return std::nullopt;
    n += options.fps;
  }
  return n;
}

fs::path selfTestCursorLogLocation(const fs::path& out) {
  fs::path log = out;
  return log.replace_extension("cursor.json");
}

fs::path selfTestCursorsFolder(const fs::path& out) {
  return out.parent_path() / (out.stem().string() + "-cursors");
}

std::vector<uint32_t> selfTestCustomCursorPixels() {
  // The disc fills the image inset by 2 points on each side; its edge is
  // smoothed by 4 × 4 coverage samples per pixel, as a drawn circle would be.
  constexpr double kCentre = kCustomSide / 2.0;
  constexpr double kRadius = kCustomSide / 2.0 - 2;
  constexpr int kSub = 4;
  std::vector<uint32_t> pixels(size_t(kCustomSide) * kCustomSide, 0);
  for (int y = 0; y < kCustomSide; ++y) {
    for (int x = 0; x < kCustomSide; ++x) {
      int inside = 0;
      for (int sy = 0; sy < kSub; ++sy) {
        for (int sx = 0; sx < kSub; ++sx) {
          const double px = x + (sx + 0.5) / kSub - kCentre;
          const double py = y + (sy + 0.5) / kSub - kCentre;
          if (px * px + py * py <= kRadius * kRadius) ++inside;
        }
      }
      const double coverage = double(inside) / (kSub * kSub);
      // Premultiplied: every channel scaled by the coverage.
      auto channel = [coverage](uint32_t c) { return uint32_t(std::lround(c * coverage)); };
      pixels[size_t(y) * kCustomSide + x] = channel(255) << 24 | channel(kPinkRed) << 16 |
                                            channel(kPinkGreen) << 8 | channel(kPinkBlue);
    }
  }
  // The white bar: x 9, y 4, 2 wide, 12 high. It is symmetric about the
  // middle row, so the image's y direction does not matter.
  for (int y = 4; y < 16; ++y) {
    for (int x = 9; x < 11; ++x) pixels[size_t(y) * kCustomSide + x] = 0xFFFFFFFFu;
  }
  return pixels;
}

SelfTestOutcome runSelfTest(Platform& platform, const std::vector<std::string>& args) {
  if (args.empty() || args[0].rfind("--", 0) == 0) return usageError();
  const SelfTestOptions options = parseSelfTestOptions({args.begin() + 1, args.end()});
  // Counts and rates the pipeline cannot take are refused before anything is written.
  const std::optional<int64_t> frameCount = selfTestFrameCount(options);
  if (!frameCount) return usageError();
  const int64_t n = *frameCount;
  const int width = static_cast<int>(options.width);
  const int height = static_cast<int>(options.height);
  const int fps = static_cast<int>(options.fps);

  const fs::path out = fileLocation(args[0]);
  // Elapsed times are read on the monotonic host clock, so a wall-clock
  // step cannot distort them or the pacing.
  const double encodeStart = hostTimeNow();
  auto timeline = std::make_shared<Timeline>();

  std::error_code folderError;
  fs::create_directories(out.parent_path(), folderError);
  if (folderError) {
    return writerFailed("could not create the folder " + out.parent_path().string() + ": " +
                        folderError.message());
  }
  CaptureWriterCreation creation = CaptureWriter::create(*platform.media, out.string(), width, height, fps,
                                                         options.audio, options.audio, options.pace, options.codec,
                                                         /*mixAudio=*/options.mix);
  if (!creation.writer) return writerFailed(creation.error.description);
  const std::shared_ptr<CaptureWriter> writer = creation.writer;
  if (auto error = writer->begin()) return writerFailed(error->description);

  auto recorder = std::make_shared<Recorder>(writer, timeline);
  auto fatal = std::make_shared<FatalHolder>();
  recorder->onFatal = [fatal](std::string message) { fatal->store(std::move(message)); };

  const std::shared_ptr<PixelBufferPool> pool = writer->pixelBufferPool();
  if (!pool) {
    return failed("no pixel buffer pool", "writer-failed");
  }

  // The simulated host clock: frames, tones, the pause and the cut.
  const double t0 = hostTimeNow();
  const double base = t0 + kBaseDelay;
  const double pauseStart = base + kPauseStart;
  const double pauseEnd = base + kPauseEnd;
  const double end = base + double(n) / double(fps);
  const double interval = 1.0 / double(fps);

  const double amplitude = options.loud ? kLoudAmplitude : kQuietAmplitude;
  SineSource system = makeSineSource(2, 48000, 440, amplitude);
  SineSource mic = makeSineSource(1, 44100, 660, amplitude);

  const double paceStart = hostTimeNow();
  for (int64_t i = 0; i < n; ++i) {
    const double t = base + double(i) * interval;
    if (options.pause) {
      if (t >= pauseStart && t < pauseEnd && !timeline->isPaused()) timeline->pause(pauseStart);
      if (t >= pauseEnd && timeline->isPaused()) timeline->resume(pauseEnd);
    }
    std::shared_ptr<PixelBuffer> buffer = pool->createPixelBuffer();
    if (!buffer) {
      return failed("pool empty", "writer-failed");
    }
    if (options.noise) {
      fillNoise(*buffer, i);
    } else {
      fillPattern(*buffer, i, n);
    }
    recorder->queue().sync([&] {
      if (options.audio && i > 0) {
        handOverTone(*recorder, system, AudioTrack::system, t, base);
        handOverTone(*recorder, mic, AudioTrack::mic, t, base);
      }
      recorder->recordVideoFrame(std::move(buffer), t);
      if (options.audio && i == 0) {
        // Nothing is due at the base time; kept for the tones' bookkeeping.
        system.nextBuffers(t, base);
        mic.nextBuffers(t, base);
      }
    });
    if (std::optional<std::string> message = fatal->message()) {
      return failed(*message, "writer-failed");
    }
    if (options.pace) {
      const double wait = (paceStart + double(i + 1) / double(fps)) - hostTimeNow();
      if (wait > 0) std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(wait * 1e6)));
    }
  }
  if (options.audio) {
    recorder->queue().sync([&] {
      handOverTone(*recorder, system, AudioTrack::system, end, base);
      handOverTone(*recorder, mic, AudioTrack::mic, end, base);
    });
  }
  const int64_t encodeMs = elapsedMs(encodeStart);
  const double cut = end + options.tail;

  // The simulated cursor: an ellipse around the middle of a screen of half
  // the frame size in points (scale 2), changing shape every 0.75 s.
  const fs::path cursorLogPath = selfTestCursorLogLocation(out);
  const fs::path cursorsDir = selfTestCursorsFolder(out);
  std::error_code ignored;
  fs::create_directories(cursorsDir, ignored);
  CursorShapes shapes(platform.cursors, cursorsDir);
  CursorTrack track;
  const std::vector<CursorRef> cursors = simulatedCursors(platform.cursors.get());
  const double mx = width / 4.0;
  const double my = height / 4.0;
  for (double s = base - kCursorLead; s < cut; s += 1.0 / kCursorHz) {
    if (options.pause && pauseStart <= s && s < pauseEnd) continue;
    const double r = s - base;
    const double k = std::trunc(r / kShapeSeconds);
    const size_t which = k <= 0 ? 0 : k >= 3 ? 3 : static_cast<size_t>(k);
    const double x = mx + 300 * std::cos(2 * r);
    const double y = my + 200 * std::sin(2 * r);
    const int shape = shapes.identifyCursor(*cursors[which]);
    track.append(s, x, y, shape, false);
  }

  const double finishStart = hostTimeNow();
  auto finished = std::make_shared<std::promise<FinishResult>>();
  std::future<FinishResult> finishedFuture = finished->get_future();
  recorder->finish(cut, [finished](FinishResult result) { finished->set_value(std::move(result)); });
  const FinishResult result = finishedFuture.get();
  const int64_t finishMs = elapsedMs(finishStart);

  if (result.kind == FinishResult::Kind::failed) {
    return failed("finish failed: " + result.message, "writer-failed");
  }
  if (result.kind == FinishResult::Kind::noFrames) {
    return failed("no frames written", "no-frames");
  }
  // The file reads, but the writer's finish did not make it a plain MP4.
  if (auto notFinal = writer->notFinalReason()) return failed("finish failed: " + *notFinal, "writer-failed");

  const uint32_t displayId = platform.displays ? platform.displays->mainDisplayId() : 0;
  const Rect screen{0, 0, width / 2.0, height / 2.0};
  const CursorLog log =
      buildCursorLog(*timeline, shapes.shapes(), displayId, cut, screen, 2.0, kCursorHz, track);
  if (auto error = writeFileAtomically(cursorLogPath, log.text)) {
    logLine("could not write " + cursorLogPath.string() + ": " + *error);
  }

  bool mixed = false;
  int64_t mixMs = 0;
  int64_t limitedSamples = 0;
  const double mixStart = hostTimeNow();
  const CaptureWriter::MixAtFinish mixAtFinish =
      writer->mixAtFinish(options.audio ? Mixdown::countAudioTracks(out) : 0);
  if (mixAtFinish == CaptureWriter::MixAtFinish::reportLiveMix) {
    // Mixed while writing: the finished file already holds the one track.
    mixed = true;
    mixMs = elapsedMs(mixStart);
    limitedSamples = writer->liveMix().value_or(0);
  } else if (mixAtFinish == CaptureWriter::MixAtFinish::mixNow && options.mix) {
    Mixdown::MixResult mix = Mixdown::mixInPlace(out);
    if (const auto* error = std::get_if<Mixdown::MixError>(&mix)) {
      return failed("mix failed: " + error->description, "mix-failed");
    }
    const Mixdown::Output& output = std::get<Mixdown::Output>(mix);
    mixed = true;
    mixMs = output.ms;
    limitedSamples = output.limitedSamples;
  }

  std::error_code sizeError;
  const uintmax_t size = fs::file_size(out, sizeError);
  const int64_t bytes = sizeError ? 0 : static_cast<int64_t>(size);

  JsonArray shapeIds;
  for (const CursorShapes::Shape& shape : shapes.shapes()) shapeIds.push_back(shape.id);
  return SelfTestOutcome{0, JsonObject{
      {"ok", true},
      {"out", out.string()},
      {"width", width},
      {"height", height},
      {"fps", fps},
      {"frames", recorder->frames()},
      {"dropped", recorder->dropped()},
      {"durationMs", decimalNumber(result.durationMs, 1)},
      {"codec", writer->codec()},
      {"bitrate", writer->bitrate()},
      {"bytes", bytes},
      {"audioTracks", Mixdown::countAudioTracks(out)},
      {"mixed", mixed},
      {"mixMs", mixMs},
      {"limitedSamples", limitedSamples},
      {"paused", options.pause},
      {"encodeMs", encodeMs},
      {"finishMs", finishMs},
      {"cursorOut", cursorLogPath.string()},
      {"cursorSamples", log.samples},
      {"cursorsDir", cursorsDir.string()},
      {"shapes", std::move(shapeIds)},
      {"fingerprints", shapes.fingerprints()},
  }};
}

}  // namespace vireo
