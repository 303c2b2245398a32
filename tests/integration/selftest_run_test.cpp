// "--selftest" on the real binary: the result line against the file that
// ffprobe reads back, the cursor log and image folder beside it, and the
// failures with their codes. Runs without an X display unless a case needs
// one; the cursor theme comes from the files.
#include <gtest/gtest.h>

#include <csignal>
#include <cmath>
#include <filesystem>
#include <thread>
#include <fstream>
#include <map>
#include <optional>

#include "tests/support/media_probe.h"
#include "tests/support/process.h"
#include "tests/support/write_faults.h"
#include "tests/support/xvfb.h"

namespace vireo::test {
namespace {

namespace fs = std::filesystem;

const std::string kUsage =
    "usage: vireo --selftest <out.mp4> [--size WxH] [--fps N] [--seconds S] [--audio] [--pause] [--pace]";

const std::vector<std::string> kResultKeys = {
    "ok",         "out",         "width",   "height",         "fps",        "frames",
    "dropped",    "durationMs",  "codec",   "bitrate",        "bytes",      "audioTracks",
    "mixed",      "mixMs",       "limitedSamples", "paused",  "encodeMs",   "finishMs",
    "cursorOut",  "cursorSamples", "cursorsDir", "shapes",    "fingerprints"};

struct SelfTestRun {
  ProcessResult process;
  nlohmann::ordered_json result;  // the one line, keys in written order
};

// Runs "vireo --selftest <args>" with no X display (unless `display` is
// given) and the DMZ-White cursor theme at size 24.
SelfTestRun runSelfTest(const std::vector<std::string>& args, std::map<std::string, std::string> env = {},
                        const XvfbServer* display = nullptr) {
  std::vector<std::string> argv = {"/usr/bin/env"};
  if (!display) argv.insert(argv.end(), {"-u", "DISPLAY"});
  argv.insert(argv.end(), {vireoBinary(), "--selftest"});
  argv.insert(argv.end(), args.begin(), args.end());
  env["XCURSOR_THEME"] = "DMZ-White";
  env["XCURSOR_SIZE"] = "24";
  if (display) env["DISPLAY"] = display->display();
  SelfTestRun run;
  run.process = runProcess(argv, "", env, std::chrono::seconds(300));
  const std::string& out = run.process.out;
  if (!out.empty() && out.back() == '\n' && out.find('\n') == out.size() - 1) {
    run.result = nlohmann::ordered_json::parse(out, nullptr, false);
  }
  return run;
}

std::vector<std::string> keysOf(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

nlohmann::json readJsonFile(const std::string& path) {
  std::ifstream in(path);
  return nlohmann::json::parse(in, nullptr, false);
}

// The time of the last video packet in seconds.
double lastPacketTime(const std::vector<ProbedPacket>& packets) {
  double last = 0;
  for (const auto& p : packets) last = std::max(last, p.pts);
  return last;
}

// The self-test's mixed track: both tones from video time 0 (440 Hz stereo,
// 660 Hz mono at 44.1 kHz) summed and limited, sample by sample within the
// codec's noise, and the video and audio both ending at `seconds`.
void checkMixedTones(const std::string& path, double seconds, double amplitude) {
  for (const char* type : {"video", "audio"}) {
    for (const auto& stream : probeStreams(path, type)) {
      EXPECT_NEAR(std::stod(stream.value("duration", std::string("nan"))), seconds, 0.001) << type;
    }
  }
  const std::vector<float> pcm = decodeAudioAsPlayed(path, 0);
  // The tones reach the writer in whole chunks: the last moments may be silent.
  const size_t compared = size_t((seconds - 0.1) * 48000);
  ASSERT_GE(pcm.size(), compared);
  double squares = 0, reference = 0;
  float peak = 0;
  for (size_t n = 0; n < compared; ++n) {
    const double t = n / 48000.0;
    const double sum = amplitude * (std::sin(2 * M_PI * 440 * t) + std::sin(2 * M_PI * 660 * t));
    // The soft limiter: above 0.8 bent towards 0.94.
    const double magnitude = std::fabs(sum);
    const double limited = magnitude > 0.8 ? std::copysign(0.8 + 0.14 * std::tanh((magnitude - 0.8) / 0.14), sum) : sum;
    squares += (pcm[n] - limited) * (pcm[n] - limited);
    reference += limited * limited;
    peak = std::max(peak, std::fabs(pcm[n]));
  }
  // Within 1% of the signal (about -40 dB); a missing source or limiter is far off.
  EXPECT_LT(std::sqrt(squares / reference), 0.01);
  // The limiter never reaches 0.94; AAC adds its overshoot around that.
  EXPECT_LT(peak, 0.94 + 0.04);
}

// What ffprobe finds in the file and the cursor log must agree with the result line.
void checkAgainstFiles(const nlohmann::ordered_json& r) {
  ASSERT_EQ(keysOf(r), kResultKeys);
  const std::string out = r["out"];
  EXPECT_TRUE(fs::path(out).is_absolute());
  EXPECT_EQ(r["ok"], true);
  for (const char* key : {"width", "height", "fps", "frames", "dropped", "bitrate", "bytes", "audioTracks",
                          "mixMs", "limitedSamples", "encodeMs", "finishMs", "cursorSamples", "fingerprints"}) {
    EXPECT_TRUE(r[key].is_number_integer()) << key;
  }
  EXPECT_EQ(r["bytes"], fs::file_size(out));

  const auto video = probeStreams(out, "video");
  ASSERT_EQ(video.size(), 1u);
  EXPECT_EQ(video[0]["codec_name"], r["codec"]);
  EXPECT_EQ(video[0]["width"], r["width"]);
  EXPECT_EQ(video[0]["height"], r["height"]);
  const auto packets = probePackets(out);
  EXPECT_EQ(int64_t(packets.size()), r["frames"].get<int64_t>());
  const double frame = 1000.0 / r["fps"].get<double>();
  // The track lasts until one frame after its last frame. ffprobe prints
  // microseconds, hence the slack beyond a frame.
  const double durationMs = r["durationMs"].get<double>();
  const double tolerance = frame + 0.01;
  EXPECT_NEAR(std::stod(video[0]["duration"].get<std::string>()) * 1000, durationMs, tolerance);
  EXPECT_NEAR(lastPacketTime(packets) * 1000 + frame, durationMs, tolerance);
  const auto audio = probeStreams(out, "audio");
  EXPECT_EQ(int64_t(audio.size()), r["audioTracks"].get<int64_t>());
  for (const auto& a : audio) EXPECT_EQ(a["codec_name"], "aac");

  // The cursor log: its samples in video time, the shapes of the result
  // line, a PNG for each custom shape.
  const std::string logPath = r["cursorOut"];
  EXPECT_EQ(fs::path(logPath), fs::path(out).replace_extension("cursor.json"));
  const nlohmann::json log = readJsonFile(logPath);
  ASSERT_TRUE(log.is_object()) << logPath;
  const auto& t = log["t"];
  EXPECT_EQ(int64_t(t.size()), r["cursorSamples"].get<int64_t>());
  EXPECT_EQ(log["x"].size(), t.size());
  EXPECT_EQ(log["s"].size(), t.size());
  // In time order. The newest sample before the first frame is written at 0,
  // and so is one taken a hair after it, so the first two may tie.
  for (size_t k = 1; k < t.size(); ++k) EXPECT_GE(t[k].get<double>(), t[k - 1].get<double>()) << k;
  for (size_t k = 2; k < t.size(); ++k) EXPECT_GT(t[k].get<double>(), t[k - 1].get<double>()) << k;
  EXPECT_EQ(log["sampleHz"], 120);
  EXPECT_EQ(log["screen"]["scale"], 2);
  EXPECT_EQ(log["screen"]["rect"]["width"].get<double>(), r["width"].get<double>() / 2);
  EXPECT_EQ(log["screen"]["rect"]["height"].get<double>(), r["height"].get<double>() / 2);
  ASSERT_EQ(log["shapes"].size(), r["shapes"].size());
  const fs::path cursorsDir = r["cursorsDir"].get<std::string>();
  EXPECT_EQ(cursorsDir, fs::path(out).parent_path() / (fs::path(out).stem().string() + "-cursors"));
  for (size_t k = 0; k < log["shapes"].size(); ++k) {
    const auto& shape = log["shapes"][k];
    EXPECT_EQ(shape["id"], r["shapes"][k]);
    if (shape["custom"] == true) {
      EXPECT_TRUE(fs::exists(cursorsDir / (shape["id"].get<std::string>() + ".png"))) << shape["id"];
    }
  }
}

// The four simulated cursors: three from the theme, then the custom one.
void checkFourShapes(const nlohmann::ordered_json& r) {
  ASSERT_EQ(r["shapes"].size(), 4u) << r.dump();
  EXPECT_EQ(r["shapes"][0], "arrow");
  EXPECT_EQ(r["shapes"][1], "iBeam");
  EXPECT_EQ(r["shapes"][2], "pointingHand");
  const std::string custom = r["shapes"][3];
  EXPECT_EQ(custom.rfind("custom-", 0), 0u) << custom;
  EXPECT_EQ(r["fingerprints"], 4);
  const nlohmann::json log = readJsonFile(r["cursorOut"]);
  EXPECT_EQ(log["shapes"][3]["custom"], true);
  EXPECT_EQ(log["shapes"][3]["hotspot"], (nlohmann::json{{"x", 10}, {"y", 10}}));
  EXPECT_EQ(log["shapes"][3]["size"], (nlohmann::json{{"w", 20}, {"h", 20}}));
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(r["cursorsDir"].get<std::string>())) {
    EXPECT_EQ(entry.path().filename(), custom + ".png");
    ++files;
  }
  EXPECT_EQ(files, 1u);
}

TEST(SelfTestRun, DefaultRunWithoutADisplay) {
  TempDir dir;
  const std::string out = dir.file("default.mp4");
  const SelfTestRun run = runSelfTest({out});
  ASSERT_EQ(run.process.exitCode, 0) << run.process.err;
  EXPECT_EQ(run.process.err, "");
  const auto& r = run.result;
  ASSERT_TRUE(r.is_object()) << run.process.out;
  EXPECT_EQ(r["out"], out);
  EXPECT_EQ(r["width"], 2880);
  EXPECT_EQ(r["height"], 1800);
  EXPECT_EQ(r["fps"], 60);
  EXPECT_EQ(r["frames"], 180);
  EXPECT_EQ(r["dropped"], 0);
  EXPECT_EQ(r["durationMs"], 3000);
  EXPECT_EQ(r["codec"], "h264");
  EXPECT_EQ(r["audioTracks"], 0);
  EXPECT_EQ(r["mixed"], false);
  EXPECT_EQ(r["mixMs"], 0);
  EXPECT_EQ(r["limitedSamples"], 0);
  EXPECT_EQ(r["paused"], false);
  EXPECT_EQ(r["cursorOut"], dir.file("default.cursor.json"));
  EXPECT_EQ(r["cursorsDir"], dir.file("default-cursors"));
  checkAgainstFiles(r);
  checkFourShapes(r);
  EXPECT_EQ(decodedVideoFrames(out), 180);
  // Without a display the log names no display.
  EXPECT_EQ(readJsonFile(r["cursorOut"])["screen"]["displayId"], 0);
}

TEST(SelfTestRun, OptionsShapeTheFile) {
  XvfbServer display;
  enum class Limited { zero, positive };
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::optional<int64_t> frames;  // nothing: a live writer may drop some
    double durationMs;
    int audioTracks;
    bool mixed;
    Limited limited;
    std::string codec = "h264";
    int fps = 60;
  } cases[] = {
      // Two tones mixed into one stereo track, far below the limiter.
      {"audio", {"--audio"}, 180, 3000, 1, true, Limited::zero},
      // Two tones of 0.9 sum above the limiter's knee.
      {"loud audio", {"--audio", "--loud"}, 180, 3000, 1, true, Limited::positive},
      {"audio kept apart", {"--audio", "--no-mix"}, 180, 3000, 2, false, Limited::zero},
      // 240 frames are generated; the 60 inside the pause are left out.
      {"pause", {"--pause"}, 180, 3000, 0, false, Limited::zero},
      // An option after the path that names a mode is the self-test's own
      // (ignored); "--codec" last hands over an empty name, which means auto.
      {"30 fps for 2.5 s", {"--fps", "30", "--seconds", "2.5", "--probe", "--codec"}, 75, 2500, 0, false,
       Limited::zero, "h264", 30},
      {"noise frames in HEVC", {"--noise", "--codec", "hevc"}, 180, 3000, 0, false, Limited::zero, "hevc"},
      {"paced", {"--pace"}, std::nullopt, 3000, 0, false, Limited::zero},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // "~" is the home folder; missing folders are made.
    std::vector<std::string> args = {"~/sub/run.mp4", "--size", "320x240"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const SelfTestRun run = runSelfTest(args, {{"HOME", dir.path()}}, &display);
    ASSERT_EQ(run.process.exitCode, 0) << run.process.err;
    EXPECT_EQ(run.process.err, "");
    const auto& r = run.result;
    ASSERT_TRUE(r.is_object()) << run.process.out;
    EXPECT_EQ(r["out"], dir.file("sub/run.mp4"));
    EXPECT_EQ(r["fps"], c.fps);
    if (c.frames) {
      EXPECT_EQ(r["frames"], *c.frames);
    }
    EXPECT_EQ(r["durationMs"].get<double>(), c.durationMs);
    EXPECT_EQ(r["audioTracks"], c.audioTracks);
    EXPECT_EQ(r["mixed"], c.mixed);
    EXPECT_EQ(r["codec"], c.codec);
    if (c.limited == Limited::zero) {
      EXPECT_EQ(r["limitedSamples"], 0);
    } else {
      EXPECT_GT(r["limitedSamples"].get<int64_t>(), 0);
    }
    if (c.mixed) {
      EXPECT_GE(r["mixMs"].get<int64_t>(), 0);
    } else {
      EXPECT_EQ(r["mixMs"], 0);
    }
    checkAgainstFiles(r);
    checkFourShapes(r);
    const nlohmann::json log = readJsonFile(r["cursorOut"]);
    // With a display the log names its main display.
    EXPECT_NE(log["screen"]["displayId"], 0);

    const std::string name = c.name;
    const std::string out = r["out"];
    const auto audio = probeStreams(out, "audio");
    if (name == "audio" || name == "loud audio") {
      ASSERT_EQ(audio.size(), 1u);
      EXPECT_EQ(audio[0]["channels"], 2);
      EXPECT_EQ(audio[0]["sample_rate"], "48000");
      checkMixedTones(out, r["durationMs"].get<double>() / 1000, name == "loud audio" ? 0.9 : 0.2);
    } else if (name == "audio kept apart") {
      ASSERT_EQ(audio.size(), 2u);
      EXPECT_EQ(audio[0]["channels"], 2);  // system first
      EXPECT_EQ(audio[1]["channels"], 1);
    } else if (name == "pause") {
      EXPECT_EQ(r["paused"], true);
      EXPECT_EQ(log["pauses"], nlohmann::json::parse(R"([{"at":1000,"durationMs":1000}])"));
      // The cursor moves on without a gap or a jump across the cut-out second.
      const auto& t = log["t"];
      for (size_t k = 1; k < t.size(); ++k) EXPECT_LT(t[k].get<double>() - t[k - 1].get<double>(), 8.5) << k;
    } else if (name == "noise frames in HEVC") {
      // Random pixels do not compress: the file is far larger than a pattern's.
      EXPECT_GT(r["bytes"].get<int64_t>(), 1'000'000);
    } else if (name == "paced") {
      // Handed over in real time: 180 frames at 60 per second take 3 s.
      EXPECT_GE(r["encodeMs"].get<int64_t>(), 2900);
      // Every frame is written or dropped; a dropped last frame is repeated at the end.
      const int64_t handled = r["frames"].get<int64_t>() + r["dropped"].get<int64_t>();
      EXPECT_GE(handled, 180);
      EXPECT_LE(handled, 181);
      EXPECT_GT(r["frames"].get<int64_t>(), 0);
    }
    if (name != "pause") {
      EXPECT_EQ(r["paused"], false);
      EXPECT_EQ(log["pauses"], nlohmann::json::array());
    }
  }
}

// Killed while recording: the fragments on disk hold the video, both
// sources and the mix made so far, each readable.
TEST(SelfTestRun, ARecordingKilledBeforeTheStopKeepsEverySourceAndTheMix) {
  TempDir dir;
  const std::string out = dir.file("killed.mp4");
  Process p({"/usr/bin/env", "-u", "DISPLAY", vireoBinary(), "--selftest", out, "--size", "320x240", "--audio",
             "--pace", "--seconds", "60"});
  // Fragments close every second; give a few of them time to reach the file.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::error_code ignored;
  while (std::chrono::steady_clock::now() < deadline && !fs::exists(out, ignored)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::seconds(4));
  p.sendSignal(SIGKILL);
  ProcessResult result = p.wait(std::chrono::seconds(10));
  EXPECT_EQ(result.signal, SIGKILL);

  EXPECT_GT(decodedVideoFrames(out), 60);
  const auto audio = probeStreams(out, "audio");
  ASSERT_EQ(audio.size(), 3u);
  // System audio, microphone, then their mix.
  EXPECT_EQ(audio[0]["channels"], 2);
  EXPECT_EQ(audio[1]["channels"], 1);
  EXPECT_EQ(audio[2]["channels"], 2);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("audio " + std::to_string(i));
    const std::vector<float> pcm = decodeAudioChannel(out, i);
    EXPECT_GT(pcm.size(), size_t(48000)) << "less than a second of it survived";
    float peak = 0;
    for (float v : pcm) peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 0.1f) << "silent";
  }
}

TEST(SelfTestRun, FailuresReportTheirCodeAndExit) {
  TempDir dir;
  std::ofstream(dir.file("plain-file")) << "x";
  const std::string unfinished = (std::filesystem::canonical(dir.path()) / "unfinished.mp4").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    std::string code;
    std::string message;  // the whole message, or its start with `prefixOnly`
    bool prefixOnly = false;
    std::map<std::string, std::string> env = {};
  } cases[] = {
      {"no output path", {}, 64, "bad-args", kUsage},
      {"an option where the path belongs", {"--audio", dir.file("a.mp4")}, 64, "bad-args", kUsage},
      // Counts and rates the pipeline cannot take are usage errors.
      {"zero fps", {dir.file("a.mp4"), "--fps", "0"}, 64, "bad-args", kUsage},
      {"negative seconds", {dir.file("a.mp4"), "--seconds", "-1"}, 64, "bad-args", kUsage},
      {"count beyond 64 bits", {dir.file("a.mp4"), "--seconds", "1e300"}, 64, "bad-args", kUsage},
      {"infinite tail", {dir.file("a.mp4"), "--tail", "inf"}, 64, "bad-args", kUsage},
      {"tail beyond a day", {dir.file("a.mp4"), "--tail", "1e300"}, 64, "bad-args", kUsage},
      {"0.48 frames round to none", {dir.file("a.mp4"), "--size", "320x240", "--seconds", "0.008"}, 3,
       "no-frames", "no frames written"},
      {"folder cannot be made", {dir.file("plain-file/sub/a.mp4"), "--size", "320x240"}, 3, "writer-failed",
       "writer: ", true},
      {"size the encoder refuses", {dir.file("a.mp4"), "--size", "321x241"}, 3, "writer-failed",
       "writer: the encoder can't take h264 321x241"},
      // The file reads, but the self-test's file must be a plain MP4.
      {"the finish cannot write the movie box", {unfinished, "--size", "320x240"}, 3, "writer-failed",
       "finish failed: cannot write the movie box: No space left on device", false,
       writeFaultEnv(unfinished, "pwrite", 1, "ENOSPC")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SelfTestRun run = runSelfTest(c.args, c.env);
    EXPECT_EQ(run.process.exitCode, c.exitCode);
    const auto events = run.process.events();
    ASSERT_EQ(events.size(), 1u) << run.process.out;
    const auto& e = events[0];
    EXPECT_EQ(e["event"], "error");
    EXPECT_EQ(e["code"], c.code);
    EXPECT_FALSE(e.contains("fatal"));
    const std::string message = e["message"];
    if (c.prefixOnly) {
      EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
      EXPECT_GT(message.size(), c.message.size());
    } else {
      EXPECT_EQ(message, c.message);
    }
    EXPECT_EQ(run.process.err, "vireo: error [" + c.code + "] " + message + "\n");
  }
}

// A screen that stands still for hours (a paused slide deck): the file
// still lasts to the stop, and the last picture is repeated so that no
// sample's duration grows without bound (one of 2^31 ticks of 1/90000 s, a
// little over 6.6 hours, no longer fits the file's tables).
TEST(SelfTestRun, AnEightHourStillTailFinishesAndTheFileLastsEightHours) {
  TempDir dir;
  const std::string out = dir.file("still.mp4");
  SelfTestRun run = runSelfTest({out, "--size", "64x64", "--fps", "30", "--seconds", "0.1", "--tail", "28800"});
  ASSERT_EQ(run.process.exitCode, 0) << run.process.out << run.process.err;
  EXPECT_NEAR(run.result["durationMs"].get<double>(), 28800.1e3, 40);
  const nlohmann::json format = probeFile(out)["format"];
  EXPECT_NEAR(std::stod(format.value("duration", "0")), 28800.1, 0.05) << format.dump();
  const std::vector<ProbedPacket> packets = probePackets(out);
  ASSERT_GT(packets.size(), 28800u);
  double longest = 0;
  for (const auto& packet : packets) longest = std::max(longest, packet.duration);
  EXPECT_LE(longest, 1.0 + 1e-6);
  EXPECT_NEAR(packets.back().pts + packets.back().duration, 28800.1, 0.05);
}

}  // namespace
}  // namespace vireo::test
