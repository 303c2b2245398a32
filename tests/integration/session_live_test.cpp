// Whole live sessions of the real binary on a private X server (and the
// PulseAudio server of the test environment for audio): the picture shows
// the windows' colours and never the cursor, windows left out show what lies
// beneath, audio tracks carry what was played, and audio and video agree in
// time.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "tests/support/media_probe.h"
#include "tests/support/process.h"
#include "tests/support/pulse_server.h"
#include "tests/support/xvfb.h"

namespace vireo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::near;
using test::hex;
using test::DecodedFrame;
using test::Process;
using test::TempDir;
using test::XvfbServer;

std::string tool(const std::string& name) { return std::string(VIREO_TEST_TOOLS_DIR) + "/" + name; }

// Window ids printed by color_windows, in the order of its specs.
struct ColorWindows {
  std::unique_ptr<Process> process;
  std::vector<uint32_t> ids;
};

ColorWindows showWindows(const XvfbServer& x, const std::vector<std::string>& args) {
  ColorWindows windows;
  std::vector<std::string> argv{tool("color_windows")};
  argv.insert(argv.end(), args.begin(), args.end());
  windows.process = std::make_unique<Process>(argv, x.env());
  EXPECT_TRUE(windows.process->waitForOutput(1, "ready", 10s));
  std::istringstream lines(windows.process->outputSoFar());
  std::string line;
  while (std::getline(lines, line)) {
    if (line == "ready") break;
    windows.ids.push_back(static_cast<uint32_t>(std::strtoul(line.c_str(), nullptr, 10)));
  }
  return windows;
}

// A session on `x`; `start` is merged into the start command.
class LiveSession {
 public:
  LiveSession(const XvfbServer& x, const TempDir& dir, json start)
      : out_(dir.file("rec.mp4")), process_({test::vireoBinary()}, env(x)) {
    start["cmd"] = "start";
    start["out"] = out_;
    if (!start.contains("fps")) start["fps"] = 30;
    process_.write(start.dump() + "\n");
  }
  static std::map<std::string, std::string> env(const XvfbServer& x) {
    auto e = x.env();
    e["XCURSOR_THEME"] = "DMZ-White";
    e["XCURSOR_SIZE"] = "24";
    return e;
  }
  bool waitStarted() { return process_.waitForOutput(1, "\"event\":\"started\"", 20s); }
  void send(const json& command) { process_.write(command.dump() + "\n"); }
  bool waitFor(const std::string& needle) { return process_.waitForOutput(1, needle, 20s); }
  test::ProcessResult stop() {
    send({{"cmd", "stop"}});
    return process_.wait(60s);
  }
  Process& process() { return process_; }
  const std::string& out() const { return out_; }

 private:
  std::string out_;
  Process process_;
};

json lastEvent(const test::ProcessResult& r, const std::string& name) {
  json found;
  for (const auto& e : r.events()) {
    if (e.value("event", "") == name) found = e;
  }
  return found;
}

TEST(LiveSession, RecordsWindowColoursWithoutTheCursorInTheRequestedRect) {
  XvfbServer x(1024, 768);
  TempDir dir;
  auto windows = showWindows(x, {"o,100,100,200,150,ff0000", "o,400,100,200,150,00ff00"});
  // The pointer rests over the red window.
  ASSERT_EQ(test::runProcess({test::vireoBinary(), "--cursor-warp", "200", "175"}, "", x.env()).exitCode, 0);

  LiveSession session(x, dir, {{"rect", {{"x", 50}, {"y", 50}, {"width", 600}, {"height", 300}}},
                               {"cursorOut", dir.file("rec.cursor.json")}});
  ASSERT_TRUE(session.waitStarted());
  std::this_thread::sleep_for(1500ms);
  auto r = session.stop();
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  json stopped = lastEvent(r, "stopped");
  EXPECT_EQ(stopped.value("width", 0), 600);
  EXPECT_EQ(stopped.value("height", 0), 300);

  auto frames = test::decodeVideoFrames(session.out());
  ASSERT_FALSE(frames.empty());
  for (const DecodedFrame* f : {&frames.front(), &frames.back()}) {
    ASSERT_EQ(f->width, 600);
    ASSERT_EQ(f->height, 300);
    EXPECT_TRUE(near(f->pixel(150, 125), 0xff0000)) << hex(f->pixel(150, 125));
    EXPECT_TRUE(near(f->pixel(450, 125), 0x00ff00)) << hex(f->pixel(450, 125));
    EXPECT_TRUE(near(f->pixel(10, 10), 0x000000)) << hex(f->pixel(10, 10));
    // No cursor: the area around the pointer (root 200,175) is flat red.
    for (int dy = -12; dy <= 24; dy += 2) {
      for (int dx = -12; dx <= 24; dx += 2) {
        const uint32_t p = f->pixel(150 + dx, 125 + dy);
        ASSERT_TRUE(near(p, 0xff0000)) << "cursor pixels at " << dx << "," << dy << ": " << hex(p);
      }
    }
  }
  // The cursor went to the log instead.
  EXPECT_GT(stopped.value("cursorSamples", 0), 0);
}

TEST(LiveSession, ExcludedWindowsShowWhatLiesBeneathAndExcludeChangesItWhileRecording) {
  XvfbServer x(1024, 768);
  TempDir dir;
  // Red below, green on top overlapping it; a blue wallpaper under both.
  auto windows = showWindows(x, {"--wallpaper", "0000ff", "o,100,100,300,200,ff0000", "o,250,200,300,200,00ff00"});
  ASSERT_EQ(windows.ids.size(), 2u);
  const uint32_t green = windows.ids[1];

  LiveSession session(x, dir, {{"excludeWindowIds", {green, 4242}}});
  ASSERT_TRUE(session.waitStarted());
  ASSERT_TRUE(session.waitFor("windows not found, not excluded: 4242"));
  std::this_thread::sleep_for(1200ms);
  // From now on nothing is left out.
  session.send({{"cmd", "exclude"}, {"windowIds", json::array()}});
  ASSERT_TRUE(session.waitFor("\"event\":\"excluded\""));
  std::this_thread::sleep_for(1200ms);
  auto r = session.stop();
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

  auto frames = test::decodeVideoFrames(session.out());
  ASSERT_GE(frames.size(), 2u);
  const DecodedFrame& first = frames.front();
  EXPECT_TRUE(near(first.pixel(300, 250), 0xff0000)) << "red under the excluded green: " << hex(first.pixel(300, 250));
  EXPECT_TRUE(near(first.pixel(500, 350), 0x0000ff)) << "wallpaper under the excluded green: "
                                                      << hex(first.pixel(500, 350));
  EXPECT_TRUE(near(first.pixel(150, 150), 0xff0000));
  const DecodedFrame& last = frames.back();
  EXPECT_TRUE(near(last.pixel(300, 250), 0x00ff00)) << hex(last.pixel(300, 250));
  EXPECT_TRUE(near(last.pixel(500, 350), 0x00ff00)) << hex(last.pixel(500, 350));
  EXPECT_TRUE(near(last.pixel(700, 600), 0x0000ff)) << hex(last.pixel(700, 600));
}

TEST(LiveSession, AStaticScreenWritesOnlyItsRepeatsBetweenChanges) {
  XvfbServer x(640, 480);
  TempDir dir;
  auto windows = showWindows(x, {"o,10,10,100,100,ff0000"});
  LiveSession session(x, dir, {{"fps", 60}});
  ASSERT_TRUE(session.waitStarted());
  std::this_thread::sleep_for(2500ms);
  auto r = session.stop();
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  json stopped = lastEvent(r, "stopped");
  // 2.5 s at 60 fps would be 150 frames; a still screen gives the first
  // frame, a repeat of it once a second so the file keeps up, and the
  // repeat at the stop.
  const double durationMs = stopped.value("durationMs", 0.0);
  EXPECT_GE(durationMs, 2400.0);
  EXPECT_LE(stopped.value("frames", 1000), 2 + int(std::ceil(durationMs / 1000))) << stopped.dump();
  // A repeat follows the interval within the check period.
  for (const auto& packet : test::probePackets(session.out())) EXPECT_LE(packet.duration, 1.5) << packet.pts;
}

TEST(LiveSession, KillingTheXServerEndsTheRecordingThroughTheFatalPath) {
  auto x = std::make_unique<XvfbServer>(640, 480);
  TempDir dir;
  auto windows = showWindows(*x, {"o,10,10,100,100,ff0000"});
  LiveSession session(*x, dir, {{"fps", 30}});
  ASSERT_TRUE(session.waitStarted());
  // Changes on screen keep frames coming until the server goes.
  for (int i = 0; i < 10; ++i) {
    windows.process->write("color 0 " + std::string(i % 2 ? "ff0000" : "00ff00") + "\n");
    std::this_thread::sleep_for(100ms);
  }
  ::kill(x->pid(), SIGKILL);
  auto r = session.process().wait(60s);
  json error;
  int fatalErrors = 0;
  for (const auto& e : r.events()) {
    if (e.value("event", "") == "error" && e.value("fatal", false)) {
      ++fatalErrors;
      if (error.is_null()) error = e;
    }
  }
  ASSERT_GE(fatalErrors, 1) << r.out << r.err;
  EXPECT_EQ(error.value("code", ""), "capture-failed");
  EXPECT_EQ(error.value("message", "").rfind("capture stopped: ", 0), 0u) << error.dump();
  EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
  json stopped = lastEvent(r, "stopped");
  EXPECT_EQ(stopped.value("reason", ""), "error");
  EXPECT_EQ(stopped.value("out", ""), session.out());
  EXPECT_GT(test::decodedVideoFrames(session.out()), 0);
}

// Audio tests use the PulseAudio server of the test environment.
class LiveAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "needs the test environment's PulseAudio (scripts/with-test-env.sh)";
  }
  // Loads a module with pactl; its index, or -1.
  int loadModule(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/pactl", "load-module"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = test::runProcess(argv);
    if (r.exitCode != 0) return -1;
    modules_.push_back(std::atoi(r.out.c_str()));
    return modules_.back();
  }
  void TearDown() override {
    for (int m : modules_) test::runProcess({"/usr/bin/pactl", "unload-module", std::to_string(m)});
  }

 private:
  std::vector<int> modules_;
};

TEST_F(LiveAudio, EachSourceLandsInItsTrackAndBothAreMixedAtStop) {
  XvfbServer x(640, 480);
  auto windows = showWindows(x, {"o,10,10,100,100,ff0000"});
  // The microphone is the monitor of a second sink that a 660 Hz tone plays
  // into; 440 Hz plays into the default sink (system audio).
  ASSERT_GE(loadModule({"module-null-sink", "sink_name=vireo_live_mic"}), 0);
  ASSERT_GE(loadModule({"module-sine", "sink=vireo_live_mic", "frequency=660"}), 0);
  ASSERT_GE(loadModule({"module-sine", "frequency=440"}), 0);

  struct Case {
    const char* what;
    bool system, mic;
    bool has440, has660;
  };
  const Case cases[] = {
      {"system audio only", true, false, true, false},
      {"microphone only", false, true, false, true},
      {"both, mixed into one track", true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    LiveSession session(x, dir, {{"systemAudio", c.system}, {"microphone", c.mic},
                                 {"micDeviceId", "vireo_live_mic.monitor"}});
    ASSERT_TRUE(session.waitStarted());
    std::this_thread::sleep_for(3500ms);
    auto r = session.stop();
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    json stopped = lastEvent(r, "stopped");
    const bool both = c.system && c.mic;
    EXPECT_EQ(stopped.value("mixed", !both), both) << stopped.dump();
    EXPECT_EQ(lastEvent(r, "mixing").is_null(), !both) << r.out;
    EXPECT_EQ(stopped.value("audioTracks", 0), 1);
    ASSERT_EQ(test::probeStreams(session.out(), "audio").size(), 1u);

    auto samples = test::decodeAudioChannel(session.out(), 0);
    ASSERT_GT(samples.size(), 3 * 48000u);
    const double p440 = test::tonePower(samples, 440), p660 = test::tonePower(samples, 660),
                 p550 = test::tonePower(samples, 550);
    EXPECT_EQ(p440 > 100 * p550, c.has440) << p440 << " vs " << p550;
    EXPECT_EQ(p660 > 100 * p550, c.has660) << p660 << " vs " << p550;
  }
}

// A window flashes white as a click plays into the default sink: in the file
// the first white frame and the click are within 45 ms of each other.
void expectFlashAndClickTogether() {
  XvfbServer x(640, 480);
  TempDir dir;
  Process flasher({tool("flash_click"), "100", "100", "200", "200"}, x.env());
  ASSERT_TRUE(flasher.waitForOutput(1, "ready", 10s));
  LiveSession session(x, dir, {{"fps", 60}, {"systemAudio", true}});
  ASSERT_TRUE(session.waitStarted());
  std::this_thread::sleep_for(1000ms);
  flasher.write("go\n");
  ASSERT_TRUE(flasher.waitForOutput(1, "flashed", 10s));
  std::this_thread::sleep_for(1000ms);
  auto r = session.stop();
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  // One source: no mix rewrites the file; the writer finished it as a
  // plain MP4 with no fragment left for a reader to follow.
  const auto boxes = test::topLevelBoxes(session.out());
  EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moof"), 0);
  ASSERT_FALSE(boxes.empty());
  EXPECT_EQ(boxes.back(), "moov");

  auto frames = test::decodeVideoFrames(session.out());
  double flashAt = -1;
  for (const auto& f : frames) {
    if (near(f.pixel(200, 200), 0xffffff)) {
      flashAt = f.pts;
      break;
    }
  }
  ASSERT_GE(flashAt, 0) << "no white frame";
  auto samples = test::decodeAudioChannel(session.out(), 0);
  double clickAt = -1;
  for (size_t i = 0; i < samples.size(); ++i) {
    if (std::fabs(samples[i]) > 0.5) {
      clickAt = i / 48000.0;
      break;
    }
  }
  ASSERT_GE(clickAt, 0) << "no click in the audio";
  EXPECT_NEAR(flashAt, clickAt, 0.045) << "flash " << flashAt << " s, click " << clickAt << " s";
}

TEST_F(LiveAudio, AFlashAndAClickPlayedTogetherStayTogetherInTheFile) { expectFlashAndClickTogether(); }

// PipeWire's PulseAudio server reports its latencies differently; the
// recording must line up the same.
TEST(LiveAudioPipeWire, AFlashAndAClickPlayedTogetherStayTogetherInTheFile) {
  test::PulseServer server(test::PulseServer::Kind::pipewire);
  expectFlashAndClickTogether();
}

}  // namespace
}  // namespace vireo
