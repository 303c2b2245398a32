// Whole sessions of the real binary recording generated frames: start,
// pause, resume, status and stop, the ways a session ends, failed starts,
// the audio mix and a writer that runs out of space.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <fstream>
#include <sstream>

#include "tests/support/media_probe.h"
#include "tests/support/process.h"
#include "tests/support/small_disk.h"
#include "tests/support/xvfb.h"

namespace vireo::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

json startCommand(const std::string& out, json extra = json::object()) {
  json command{{"cmd", "start"}, {"out", out}, {"debugSource", "pattern"}, {"fps", 30}};
  command.update(extra);
  return command;
}

std::string line(const json& command) { return command.dump() + "\n"; }

std::vector<json> named(const std::vector<json>& events, const std::string& name) {
  std::vector<json> found;
  for (const auto& e : events) {
    if (e.value("event", "") == name) found.push_back(e);
  }
  return found;
}

std::vector<std::string> names(const std::vector<json>& events) {
  std::vector<std::string> list;
  for (const auto& e : events) list.push_back(e.value("event", "?"));
  return list;
}

// The video track's length as the file states it, in milliseconds.
double videoDurationMs(const std::string& path) {
  auto video = probeStreams(path, "video");
  if (video.size() != 1) return -1;
  return std::stod(video[0].value("duration", "-1")) * 1000;
}

json readJsonFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str(), nullptr, false);
}

TEST(SessionRecording, PauseIsCutFromTheFileAndTheCursorLog) {
  XvfbServer x;
  TempDir dir;
  const std::string out = dir.file("rec/out.mp4");
  const std::string cursorOut = dir.file("logs/cursor.json");
  Process p({vireoBinary()}, x.env());
  p.write(line(startCommand(out, {{"cursorOut", cursorOut}, {"cursorsDir", dir.file("shapes")}})));
  ASSERT_TRUE(p.waitForOutput(1, "\"started\"", 20s));
  std::this_thread::sleep_for(1s);
  p.write(line({{"cmd", "pause"}}));
  ASSERT_TRUE(p.waitForOutput(1, "\"paused\"", 5s));
  std::this_thread::sleep_for(1500ms);
  p.write(line({{"cmd", "status"}}));
  p.write(line({{"cmd", "resume"}}));
  ASSERT_TRUE(p.waitForOutput(1, "\"resumed\"", 5s));
  std::this_thread::sleep_for(1s);
  p.write(line({{"cmd", "status"}}));
  p.write(line({{"cmd", "stop"}}));
  ProcessResult result = p.wait(60s);
  const int64_t endedUnixMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
  EXPECT_EQ(result.exitCode, 0);
  auto events = result.events();
  ASSERT_EQ(names(events), (std::vector<std::string>{"started", "paused", "status", "resumed", "status", "stopped"}))
      << result.out << result.err;

  const json& started = events[0];
  const json& paused = events[1];
  const json& pausedStatus = events[2];
  const json& resumed = events[3];
  const json& status = events[4];
  const json& stopped = events[5];
  EXPECT_EQ(started["width"], 1280);
  EXPECT_EQ(started["height"], 800);
  EXPECT_EQ(started["fps"], 30);
  EXPECT_EQ(started["cursorInVideo"], false);
  EXPECT_EQ(pausedStatus["state"], "paused");
  EXPECT_EQ(pausedStatus["durationMs"], paused["videoMs"]);
  EXPECT_EQ(resumed["videoMs"], paused["videoMs"]);
  EXPECT_GE(resumed["unixMs"].get<int64_t>() - paused["unixMs"].get<int64_t>(), 1500);
  EXPECT_EQ(status["state"], "recording");
  EXPECT_GT(status["frames"].get<int>(), 0);

  // At least 1 s before the pause and 1 s after the resume, the pause left
  // out; how much more depends on how soon the commands were taken, which
  // the events' clock readings show.
  const double durationMs = stopped["durationMs"];
  const double pausedAt = paused["videoMs"];
  EXPECT_GE(pausedAt, 1000);
  EXPECT_NEAR(pausedAt, double(paused["unixMs"].get<int64_t>() - started["unixMs"].get<int64_t>()), 2.0);
  EXPECT_GE(durationMs, pausedAt + 1000);
  // The end may be a frame interval past the stop.
  EXPECT_LE(durationMs, pausedAt + double(endedUnixMs - resumed["unixMs"].get<int64_t>()) + 1000.0 / 30 + 1);
  EXPECT_EQ(stopped["out"], out);
  EXPECT_EQ(stopped["cursorOut"], cursorOut);
  EXPECT_EQ(stopped["reason"], "stop");
  EXPECT_EQ(stopped["codec"], "h264");
  EXPECT_EQ(stopped["mixed"], false);
  EXPECT_EQ(stopped["mixMs"], 0);
  EXPECT_EQ(stopped["audioTracks"], 0);
  EXPECT_EQ(stopped["width"], 1280);
  EXPECT_GE(stopped["frames"].get<int>(), status["frames"].get<int>());
  EXPECT_FALSE(stopped.contains("error"));

  // The file is as long as reported and holds every frame written, from both
  // sides of the pause (how many the encoder kept up with depends on the load).
  EXPECT_NEAR(videoDurationMs(out), durationMs, 1.0);
  EXPECT_EQ(decodedVideoFrames(out), stopped["frames"].get<int>());
  const auto packets = probePackets(out);
  EXPECT_TRUE(std::any_of(packets.begin(), packets.end(), [&](const auto& k) { return k.pts * 1000 < pausedAt; }));
  EXPECT_TRUE(std::any_of(packets.begin(), packets.end(), [&](const auto& k) { return k.pts * 1000 > pausedAt; }));

  // The cursor log is on the video clock and lists the pause.
  json log = readJsonFile(cursorOut);
  ASSERT_FALSE(log.is_discarded());
  EXPECT_EQ(log["clock"], "video-pts");
  EXPECT_EQ(log["startUnixMs"], started["unixMs"]);
  EXPECT_EQ(stopped["cursorSamples"], log["t"].size());
  ASSERT_EQ(log["pauses"].size(), 1u);
  EXPECT_EQ(log["pauses"][0]["at"], paused["videoMs"]);
  // The pointer rests: one sample when the sampler starts and one on its
  // first tick after the resume. The first is at 0 when the sampler ticked
  // before the first frame came, else at its first tick after that frame;
  // either way before the pause.
  ASSERT_EQ(log["t"].size(), 2u) << log.dump();
  EXPECT_GE(log["t"][0].get<double>(), 0);
  EXPECT_LT(log["t"][0].get<double>(), pausedAt);
  EXPECT_GE(log["t"][1].get<double>(), pausedAt - 0.1);
  EXPECT_LE(log["t"][1].get<double>(), durationMs);
  EXPECT_NEAR(log["pauses"][0]["durationMs"].get<double>(),
              double(resumed["unixMs"].get<int64_t>() - paused["unixMs"].get<int64_t>()), 2.0);

  auto err = result.errLines();
  ASSERT_GE(err.size(), 2u);
  EXPECT_EQ(err[1], "vireo: starting display " + std::to_string(started["displayId"].get<int64_t>()) +
                        " rect (0.0, 0.0, 1280.0, 800.0) \u2192 1280x800 @30 h264 8 Mbps");
}

TEST(SessionRecording, SignalsAndTheEndOfInputStopWithTheirReason) {
  XvfbServer x;
  struct Case {
    int signal;  // 0: close standard input
    std::string reason;
  } cases[] = {{SIGTERM, "signal 15"}, {SIGINT, "signal 2"}, {SIGHUP, "signal 1"}, {0, "stdin closed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    TempDir dir;
    Process p({vireoBinary()}, x.env());
    p.write(line(startCommand(dir.file("out.mp4"))));
    ASSERT_TRUE(p.waitForOutput(1, "\"started\"", 20s));
    std::this_thread::sleep_for(300ms);
    if (c.signal) {
      p.sendSignal(c.signal);
      // A second interrupt while stopping changes nothing.
      p.sendSignal(c.signal);
    } else {
      p.closeStdin();
    }
    ProcessResult result = p.wait(60s);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exitCode, 0);
    auto stopped = named(result.events(), "stopped");
    ASSERT_EQ(stopped.size(), 1u) << result.out;
    EXPECT_EQ(stopped[0]["reason"], c.reason);
    EXPECT_EQ(stopped[0]["out"], dir.file("out.mp4"));
    EXPECT_NEAR(videoDurationMs(dir.file("out.mp4")), stopped[0]["durationMs"].get<double>(), 1.0);
  }
}

TEST(SessionRecording, BusyAndStopWhileStarting) {
  XvfbServer x;
  TempDir dir;
  // All three lines arrive before the generated frames start.
  const std::string start = line(startCommand(dir.file("out.mp4")));
  ProcessResult result = runProcess({vireoBinary()}, start + start + line({{"cmd", "stop"}}), x.env(), 60s);
  auto events = result.events();
  ASSERT_GE(events.size(), 2u) << result.out;
  EXPECT_EQ(events[0], (json{{"event", "error"}, {"message", "already starting"}, {"code", "busy"}}));
  auto stopped = named(events, "stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0]["reason"], "stop");
  // The stop follows the start at once: a frame or two, or none at all.
  if (stopped[0]["out"].is_null()) {
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(named(events, "error").back()["code"], "no-frames");
  } else {
    EXPECT_EQ(result.exitCode, 0);
  }
}

TEST(SessionRecording, FailedStartsLeaveTheSessionIdleForTheNext) {
  XvfbServer x;
  TempDir dir;
  std::ofstream(dir.file("plain")) << "x";
  Process p({vireoBinary()}, x.env());
  p.write(line(startCommand(dir.file("a/out.mp4"),
                            {{"rect", {{"x", 5000}, {"y", 5000}, {"width", 100}, {"height", 100}}}})));
  p.write(line(startCommand(dir.file("plain/sub/out.mp4"))));
  p.write(line({{"cmd", "status"}}));
  p.write(line(startCommand(dir.file("b/out.mp4"), {{"rect", {{"x", 100}, {"y", 50}, {"width", 320}, {"height", 240}}}})));
  ASSERT_TRUE(p.waitForOutput(1, "\"started\"", 20s));
  std::this_thread::sleep_for(500ms);
  p.write(line({{"cmd", "stop"}}));
  ProcessResult result = p.wait(60s);
  EXPECT_EQ(result.exitCode, 0);
  auto events = result.events();
  ASSERT_EQ(names(events), (std::vector<std::string>{"error", "error", "status", "started", "stopped"})) << result.out;
  EXPECT_EQ(events[0]["code"], "bad-args");
  EXPECT_EQ(events[0]["message"].get<std::string>().rfind("rect does not overlap display ", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir.file("a")));
  EXPECT_EQ(events[1]["code"], "bad-args");
  EXPECT_EQ(events[1]["message"].get<std::string>().rfind("can't create output folders: ", 0), 0u) << events[1];
  EXPECT_EQ(events[2]["state"], "idle");
  EXPECT_EQ(events[3]["width"], 320);
  EXPECT_EQ(events[3]["rect"], (json{{"x", 100}, {"y", 50}, {"width", 320}, {"height", 240}}));
  EXPECT_EQ(events[4]["out"], dir.file("b/out.mp4"));
  auto video = probeStreams(dir.file("b/out.mp4"), "video");
  ASSERT_EQ(video.size(), 1u);
  EXPECT_EQ(video[0]["width"], 320);
  EXPECT_EQ(video[0]["height"], 240);
}

TEST(SessionRecording, AFailedStartWithAStopBehindItLeavesNoFile) {
  XvfbServer x;
  auto env = x.env();
  env["PULSE_SERVER"] = "unix:/nonexistent/vireo/native";  // no audio server to capture from
  // The stop arrives while the capture is starting; the process used to end
  // before the partial file was deleted, so the race is run several times.
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    TempDir dir;
    const std::string out = dir.file("out.mp4");
    const std::string input =
        line({{"cmd", "start"}, {"out", out}, {"fps", 30}, {"systemAudio", true}}) + line({{"cmd", "stop"}});
    ProcessResult result = runProcess({vireoBinary()}, input, env, 60s);
    EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
    auto events = result.events();
    ASSERT_EQ(names(events), (std::vector<std::string>{"error", "stopped"})) << result.out;
    EXPECT_EQ(events[0]["code"], "capture-failed");
    EXPECT_TRUE(events[1]["out"].is_null());
    EXPECT_EQ(events[1]["reason"], "stop");
    EXPECT_FALSE(std::filesystem::exists(out)) << "the header-only file was left behind";
  }
}

TEST(SessionRecording, SystemAudioAndMicrophoneAreMixedIntoOneTrack) {
  XvfbServer x;
  TempDir dir;
  const std::string out = dir.file("out.mp4");
  Process p({vireoBinary()}, x.env());
  p.write(line(startCommand(out, {{"systemAudio", true}, {"microphone", true}})));
  ASSERT_TRUE(p.waitForOutput(1, "\"started\"", 20s));
  std::this_thread::sleep_for(1500ms);
  p.sendSignal(SIGINT);
  // A second interrupt while the mix runs is ignored.
  ASSERT_TRUE(p.waitForOutput(1, "\"mixing\"", 30s));
  p.sendSignal(SIGINT);
  ProcessResult result = p.wait(120s);
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exitCode, 0);
  auto events = result.events();
  ASSERT_EQ(names(events), (std::vector<std::string>{"started", "mixing", "stopped"})) << result.out << result.err;
  EXPECT_EQ(events[2]["reason"], "signal 2");
  const json& mixing = events[1];
  const json& stopped = events[2];
  EXPECT_EQ(mixing["durationMs"], stopped["durationMs"]);
  EXPECT_EQ(stopped["mixed"], true);
  EXPECT_EQ(stopped["final"], true);
  EXPECT_EQ(stopped["audioTracks"], 1);
  EXPECT_TRUE(stopped["limitedSamples"].is_number_integer());
  EXPECT_GE(stopped["finishMs"].get<int64_t>(), stopped["mixMs"].get<int64_t>());
  EXPECT_EQ(probeStreams(out, "audio").size(), 1u);
  EXPECT_EQ(probeStreams(out, "video").size(), 1u);
  EXPECT_FALSE(decodeAudioChannel(out, 0).empty());
  // The mix leaves the video track as recorded.
  EXPECT_NEAR(videoDurationMs(out), stopped["durationMs"].get<double>(), 1.0)
      << "the mixed file's video track is not as long as the recording";
  // No temporary mix file is left.
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) files += entry.is_regular_file();
  EXPECT_EQ(files, 1u);
}

TEST(SessionRecording, LiveCaptureWarnsOfMissingWindowsAndTakesANewExclusion) {
  XvfbServer x;
  TempDir dir;
  const std::string out = dir.file("live.mp4");
  Process p({vireoBinary()}, x.env());
  p.write(line({{"cmd", "start"}, {"out", out}, {"fps", 10}, {"excludeWindowIds", {4000000001u, 17}}}));
  ASSERT_TRUE(p.waitForOutput(1, "\"started\"", 20s));
  p.write(line({{"cmd", "exclude"}, {"windowIds", {17, "x", 5}}}));
  ASSERT_TRUE(p.waitForOutput(1, "\"excluded\"", 10s));
  std::this_thread::sleep_for(500ms);
  p.closeStdin();
  ProcessResult result = p.wait(60s);
  EXPECT_EQ(result.exitCode, 0);
  auto events = result.events();
  ASSERT_EQ(names(events), (std::vector<std::string>{"warning", "started", "excluded", "stopped"})) << result.out;
  EXPECT_EQ(events[0], (json{{"event", "warning"}, {"code", "window-missing"},
                             {"message", "windows not found, not excluded: 17,4000000001"}}));
  EXPECT_EQ(events[2], (json{{"event", "excluded"}, {"windowIds", {17, 5}}}));
  const json& stopped = events[3];
  EXPECT_EQ(stopped["reason"], "stdin closed");
  EXPECT_EQ(stopped["width"], 1280);
  // A still screen gives one frame, repeated at the stop.
  EXPECT_GE(stopped["frames"].get<int>(), 1);
  EXPECT_NEAR(videoDurationMs(out), stopped["durationMs"].get<double>(), 1.0);
  EXPECT_GE(decodedVideoFrames(out), 1);
}

// Every frame of the file's video track as 8-bit RGB rows.
std::vector<std::string> decodeRgbFrames(const std::string& path, int width, int height) {
  ProcessResult r = runProcess({"/usr/bin/ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
  std::vector<std::string> frames;
  const size_t size = size_t(width) * size_t(height) * 3;
  for (size_t at = 0; r.exitCode == 0 && at + size <= r.out.size(); at += size) frames.push_back(r.out.substr(at, size));
  return frames;
}

TEST(SessionRecording, ExcludedWindowIsLeftOutUntilANewExclusionDropsIt) {
  XvfbServer x;
  TempDir dir;
  // A red window over a black desktop.
  Process windows({std::string(VIREO_TEST_TOOLS_DIR) + "/color_windows", "--wallpaper", "000000",
                   "o,100,100,200,200,FF0000"},
                  x.env());
  ASSERT_TRUE(windows.waitForOutput(1, "ready\n", 10s));
  const uint32_t id = std::stoul(windows.outputSoFar());
  const std::string out = dir.file("out.mp4");
  Process p({vireoBinary()}, x.env());
  p.write(line({{"cmd", "start"},
                {"out", out},
                {"fps", 10},
                {"rect", {{"x", 50}, {"y", 50}, {"width", 320}, {"height", 240}}},
                {"excludeWindowIds", {id}}}));
  ASSERT_TRUE(p.waitForOutput(1, "\"started\"", 20s));
  std::this_thread::sleep_for(300ms);
  p.write(line({{"cmd", "exclude"}, {"windowIds", json::array()}}));
  ASSERT_TRUE(p.waitForOutput(1, "\"excluded\"", 10s));
  // A repaint gives the capture a changed picture to deliver.
  windows.write("color 0 00FF00\n");
  ASSERT_TRUE(windows.waitForOutput(1, "ok 1", 5s));
  std::this_thread::sleep_for(500ms);
  p.write(line({{"cmd", "stop"}}));
  ProcessResult result = p.wait(60s);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(names(result.events()), (std::vector<std::string>{"started", "excluded", "stopped"})) << result.out;

  auto frames = decodeRgbFrames(out, 320, 240);
  ASSERT_GE(frames.size(), 2u);
  // The window's middle, (200, 200) on the root, is (150, 150) in the recorded area.
  auto pixel = [](const std::string& frame, int channel) {
    return int(uint8_t(frame[(150 * 320 + 150) * 3 + channel]));
  };
  EXPECT_LT(pixel(frames.front(), 0), 60) << "the excluded red window shows";
  EXPECT_LT(pixel(frames.front(), 1), 60);
  EXPECT_GT(pixel(frames.back(), 1), 150) << "the window is not back after the new exclusion";
  EXPECT_LT(pixel(frames.back(), 0), 80);
}

using test::SmallDisk;

TEST(SessionRecording, WriterThatRunsOutOfSpaceEndsWithOneFatalError) {
  XvfbServer x;
  TempDir dir;
  SmallDisk disk(dir.file("disk"), "200k");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
  const std::string out = dir.file("disk/out.mp4");
  Process p({vireoBinary()}, x.env());
  p.write(line(startCommand(out)));
  ProcessResult result = p.wait(60s);
  auto events = result.events();
  auto errors = named(events, "error");
  ASSERT_GE(errors.size(), 1u) << result.out << result.err;
  EXPECT_EQ(errors[0]["code"], "writer-failed");
  EXPECT_EQ(errors[0]["fatal"], true);
  auto stopped = named(events, "stopped");
  ASSERT_EQ(stopped.size(), 1u) << result.out;
  if (result.exitCode == 2) {
    // Finished after the failure: one fatal error, the full event, a readable file.
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_EQ(stopped[0]["reason"], "error");
    EXPECT_EQ(stopped[0]["error"], errors[0]["message"]);
    EXPECT_GT(decodedVideoFrames(out), 0);
  } else {
    // The file could not be completed: the finish failure follows.
    EXPECT_EQ(result.exitCode, 3) << result.out;
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[1]["message"].get<std::string>().rfind("could not finish the file: ", 0), 0u);
    EXPECT_EQ(stopped[0]["reason"], "error");
    EXPECT_GT(stopped[0]["frames"].get<int>(), 0);
    // Cut short, the fragmented file stays readable up to its last fragment.
    EXPECT_GT(decodedVideoFrames(out), 0);
  }
}

}  // namespace
}  // namespace vireo::test
