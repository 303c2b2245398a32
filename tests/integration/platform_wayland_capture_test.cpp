// The Wayland capture path end to end without a desktop: the real binary
// records the test producer's PipeWire stream, handed out by the stand-in
// ScreenCast portal on a private bus (tests/support/screencast_stand_in.h).
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cmath>
#include <fstream>
#include <set>
#include <thread>

#include "tests/support/media_probe.h"
#include "tests/support/process.h"
#include "tests/support/pulse_server.h"
#include "tests/support/screencast_stand_in.h"
#include "tests/support/wayland_stack.h"

namespace vireo {
namespace {

using test::near;

using namespace std::chrono_literals;
using test::ScreenCastStandIn;

constexpr uint32_t kRed = 0xff0000, kGreen = 0x00ff00, kBlue = 0x0000ff, kGrey = 0x808080;

// Close enough after H.264 at a flat colour.
nlohmann::json readJson(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return nullptr;
  return nlohmann::json::parse(in, nullptr, false);
}

class WaylandCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);  // a stop written to a vireo that already ended
    stack_ = std::make_unique<ScreenCastStandIn>();
    ASSERT_EQ(stack_->failure(), "");
    width_ = stack_->mainDisplay()["frame"]["width"].get<int>();
    height_ = stack_->mainDisplay()["frame"]["height"].get<int>();
  }

  // Starts a recording with `extra` start fields, waits `seconds` after the
  // "started" event (or until vireo ends), stops it and collects the run.
  test::ProcessResult record(const nlohmann::json& extra, std::chrono::milliseconds length,
                             const std::function<void(test::Process&)>& whileRecording = {}) {
    test::Process vireo({test::vireoBinary()}, stack_->env());
    nlohmann::json start = {{"cmd", "start"},
                            {"out", (stack_->dir() / "out.mp4").string()},
                            {"cursorOut", (stack_->dir() / "out.cursor.json").string()},
                            {"fps", 30}};
    if (extra.is_object()) start.update(extra);
    vireo.write(start.dump() + "\n");
    // The first event is "started" or the start's error.
    if (vireo.waitForOutput(1, "\"event\"", 30s) && vireo.outputSoFar().find("\"started\"") != std::string::npos) {
      if (whileRecording) whileRecording(vireo);
      std::this_thread::sleep_for(length);
    }
    vireo.write("{\"cmd\":\"stop\"}\n");
    return vireo.wait(60s);
  }

  std::unique_ptr<ScreenCastStandIn> stack_;
  int width_ = 0;
  int height_ = 0;
};

TEST_F(WaylandCaptureTest, RecordsColoursOnChangeWithCursorAndKeepsTheToken) {
  ASSERT_TRUE(stack_->startStream({})) << stack_->failure();
  test::ProcessResult run = record(nlohmann::json::object(), 2600ms);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  const auto stopped = test::eventsNamed(run.events(), "stopped");
  ASSERT_EQ(stopped.size(), 1u) << run.out;

  // Each colour once, in order; the grey quadrant never shows the cursor-only
  // buffers' orange. Only the three changes, the still screen's repeats (four
  // a second) and the repeat at the stop are in the file: the 30-a-second
  // cursor-only buffers are not frames.
  const auto frames = test::decodeVideoFrames((stack_->dir() / "out.mp4").string());
  ASSERT_FALSE(frames.empty());
  std::vector<uint32_t> sequence;
  for (const auto& f : frames) {
    EXPECT_EQ(f.width, width_);
    EXPECT_TRUE(near(f.pixel(width_ * 3 / 4, height_ / 4), kGrey)) << std::hex << f.pixel(width_ * 3 / 4, height_ / 4);
    const uint32_t c = f.pixel(width_ / 4, height_ / 4);
    uint32_t named = 0;
    for (uint32_t known : {kRed, kGreen, kBlue}) named = near(c, known) ? known : named;
    EXPECT_NE(named, 0u) << std::hex << c;
    if (sequence.empty() || sequence.back() != named) sequence.push_back(named);
  }
  EXPECT_EQ(sequence, (std::vector<uint32_t>{kRed, kGreen, kBlue})) << stopped[0];
  const double durationMs = stopped[0].value("durationMs", 0.0);
  EXPECT_LE(frames.size(), 4u + size_t(std::ceil(durationMs / 1000)));

  // Cursor samples are the producer's positions; the shape is its bitmap.
  const nlohmann::json log = readJson(stack_->dir() / "out.cursor.json");
  ASSERT_TRUE(log.is_object());
  std::set<std::pair<int, int>> produced;
  for (const auto& p : stack_->producerCursor()) produced.insert({int(p[1]), int(p[2])});
  const auto& xs = log["x"];
  const auto& ys = log["y"];
  ASSERT_GT(xs.size(), 20u);
  for (size_t i = 0; i < xs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(produced.count({int(std::lround(xs[i].get<double>())), int(std::lround(ys[i].get<double>()))}));
  }
  bool custom = false;
  for (const auto& shape : log["shapes"]) {
    if (!shape.value("custom", false)) continue;
    custom = true;
    EXPECT_EQ(shape["size"], (nlohmann::json{{"w", 16}, {"h", 16}}));
    EXPECT_EQ(shape["hotspot"], (nlohmann::json{{"x", 3}, {"y", 4}}));
  }
  EXPECT_TRUE(custom) << log["shapes"];

  // The portal's token is kept for the display and passed on the next start,
  // which stores the next one.
  std::string first;
  for (const auto& e : stack_->portalLog()) {
    if (e["call"] == "Started") first = e["restore_token"];
    if (e["call"] == "SelectSources") {
      EXPECT_EQ(e["options"]["cursor_mode"], 4);
    }
  }
  const std::string display = std::to_string(stack_->mainDisplay()["id"].get<uint32_t>());
  EXPECT_EQ(readJson(stack_->tokenFile()), (nlohmann::json{{display, first}}));

  stack_->stopStream();
  ASSERT_TRUE(stack_->startStream({})) << stack_->failure();
  run = record(nlohmann::json::object(), 300ms);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  std::string passed, second;
  for (const auto& e : stack_->portalLog()) {
    if (e["call"] == "SelectSources") passed = e["options"].value("restore_token", "");
    if (e["call"] == "Started") second = e["restore_token"];
  }
  EXPECT_EQ(passed, first);
  EXPECT_NE(second, first);
  EXPECT_EQ(readJson(stack_->tokenFile()), (nlohmann::json{{display, second}}));
}

// What the portal offers for the cursor decides what vireo asks for and says:
// metadata where offered, the drawn-in cursor on request, and the truth about
// the log (in the probe, in "started" and in a warning after it) where the
// pointer cannot be read. The producer sends cursor metadata regardless: a
// stream that was not asked for it must not fill the log.
TEST_F(WaylandCaptureTest, CursorModesFollowWhatThePortalOffers) {
  struct Case {
    const char* name;
    int offered;
    bool showCursor;
    int asked;
    bool logWarning;
    bool position = true;  // the stream has a position
  };
  const Case cases[] = {
      {"no metadata offered (wlroots)", 3, false, 1, true},
      {"no metadata offered, cursor asked in the picture", 3, true, 2, true},
      {"metadata offered, cursor asked in the picture", 7, true, 2, true},
      // KDE's stream has no position: the monitor is known by its size.
      {"metadata offered, no stream position (KDE)", 7, false, 4, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenCastStandIn::Options options;
    options.cursorModes = c.offered;
    options.position = c.position;
    ASSERT_TRUE(stack_->startStream(options)) << stack_->failure();
    auto probe = test::runProcess({test::vireoBinary(), "--probe"}, "", stack_->env(), 30s);
    ASSERT_EQ(probe.events().size(), 1u) << probe.out << probe.err;
    EXPECT_EQ(probe.events()[0]["features"]["cursorLog"], (c.offered & 4) != 0);

    test::ProcessResult run = record({{"debugShowCursor", c.showCursor}}, 1200ms);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const auto events = run.events();
    int asked = -1;
    for (const auto& e : stack_->portalLog()) {
      if (e["call"] == "SelectSources") asked = e["options"]["cursor_mode"];
    }
    EXPECT_EQ(asked, c.asked);
    ASSERT_FALSE(events.empty()) << run.out;
    ASSERT_EQ(events[0]["event"], "started") << run.out;
    EXPECT_EQ(events[0]["cursorInVideo"], c.asked == 2);
    const auto warnings = test::eventsNamed(events, "warning");
    if (c.logWarning) {
      ASSERT_EQ(warnings.size(), 1u) << run.out;
      EXPECT_EQ(events[1], warnings[0]);
      EXPECT_EQ(warnings[0]["code"], "no-cursor-log");
      EXPECT_EQ(warnings[0].value("message", "").rfind("the cursor log stays empty: ", 0), 0u) << warnings[0];
    } else {
      EXPECT_TRUE(warnings.empty()) << run.out;
    }
    const nlohmann::json log = readJson(stack_->dir() / "out.cursor.json");
    ASSERT_TRUE(log.is_object());
    EXPECT_EQ(log["x"].empty(), c.logWarning) << log["x"].size();
    stack_->stopStream();
    std::filesystem::remove(stack_->dir() / "portal.log");
  }
}

// A window is chosen in the portal's dialog, and only where the portal
// offers windows: an X window id, or "pick" on a portal of screens only,
// fails the start before the portal is asked or a file is made, and the
// probe says windows can't be recorded there.
TEST_F(WaylandCaptureTest, AWindowChoiceThePortalCannotServeFailsBeforeItIsAsked) {
  struct Case {
    const char* name;
    int sourceTypes;
    nlohmann::json window;
    std::string message;
  };
  const Case cases[] = {
      {"screens only (wlroots)", 1, "pick",
       "window \"pick\" can't be used: the desktop's screen-sharing portal offers no window source (it shares "
       "whole screens only)"},
      {"an X window id", 3, 4242,
       "window 4242: window ids name X11 windows; on Wayland give \"pick\" to choose the window in the desktop's "
       "dialog"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenCastStandIn::Options options;
    options.sourceTypes = c.sourceTypes;
    ASSERT_TRUE(stack_->startStream(options)) << stack_->failure();
    if (!(c.sourceTypes & 2)) {
      auto probe = test::runProcess({test::vireoBinary(), "--probe"}, "", stack_->env(), 30s);
      ASSERT_EQ(probe.events().size(), 1u) << probe.out << probe.err;
      EXPECT_EQ(probe.events()[0]["features"]["windowCapture"], false);
    }
    test::ProcessResult run = record({{"window", c.window}}, 0ms);
    const auto events = run.events();
    ASSERT_FALSE(events.empty()) << run.out << run.err;
    EXPECT_EQ(events[0], (nlohmann::json{{"event", "error"}, {"message", c.message}, {"code", "bad-args"}}));
    EXPECT_FALSE(std::filesystem::exists(stack_->dir() / "out.mp4"));
    for (const auto& e : stack_->portalLog()) EXPECT_NE(e["call"], "CreateSession") << e;
    stack_->stopStream();
    std::filesystem::remove(stack_->dir() / "portal.log");
  }
}

// The area is cut from the producer's buffers in place, or from copies when
// the producer has too few buffers to lend one (every frame then copied).
TEST_F(WaylandCaptureTest, AreaIsCroppedFromTheMonitorStream) {
  for (int buffers : {4, 2}) {
    SCOPED_TRACE(buffers);
    ScreenCastStandIn::Options options;
    options.buffers = buffers;
    ASSERT_TRUE(stack_->startStream(options)) << stack_->failure();
    const auto stats = stack_->dir() / ("stats-" + std::to_string(buffers));
    setenv("VIREO_PIPEWIRE_STATS", stats.c_str(), 1);  // vireo inherits it
    const nlohmann::json rect = {{"x", width_ / 2}, {"y", height_ / 2}, {"width", width_ / 2}, {"height", height_ / 2}};
    test::ProcessResult run = record({{"rect", rect}}, 2600ms);
    unsetenv("VIREO_PIPEWIRE_STATS");
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    // "... kept K ...": frames read in place.
    std::ifstream statsIn(stats);
    std::string word;
    long kept = -1;
    while (statsIn >> word) {
      if (word == "kept") statsIn >> kept;
    }
    if (buffers == 2) {
      EXPECT_EQ(kept, 0);
    } else {
      EXPECT_GT(kept, 0);
    }
    const auto frames = test::decodeVideoFrames((stack_->dir() / "out.mp4").string());
    ASSERT_FALSE(frames.empty());
    std::vector<uint32_t> sequence;
    for (const auto& f : frames) {
      ASSERT_EQ(f.width, width_ / 2);
      ASSERT_EQ(f.height, height_ / 2);
      // The bottom-right quadrant shows the inverse colour edge to edge.
      const uint32_t c = f.pixel(2, 2);
      EXPECT_TRUE(near(f.pixel(f.width - 3, f.height - 3), c));
      if (sequence.empty() || !near(sequence.back(), c)) sequence.push_back(c);
    }
    ASSERT_EQ(sequence.size(), 3u) << run.out;
    EXPECT_TRUE(near(sequence[0], ~kRed & 0xffffff));
    EXPECT_TRUE(near(sequence[1], ~kGreen & 0xffffff));
    EXPECT_TRUE(near(sequence[2], ~kBlue & 0xffffff));
    stack_->stopStream();
  }
}

// Changes the producer's damage does not name still reach the file. Both
// producers name only the top-left quadrant while the bottom-right one
// changes with it: at each new colour the buffer numbers jump (the buffers
// that changed the bottom-right quadrant went by unseen), or the change is
// simply left out while the picture keeps coming.
TEST_F(WaylandCaptureTest, ChangesTheDamageDoesNotNameStillReachTheFile) {
  struct Case {
    const char* name;
    const char* fault;
    const char* colors;
    double hold;
    std::chrono::milliseconds length;
    // Every frame right; else only the last (within about a second).
    bool everyFrame;
  };
  const Case cases[] = {
      {"buffers went by unseen", "skip", "ff0000,00ff00,0000ff,ffff00", 0.5, 2600ms, true},
      {"a change left out of the damage", "under", "ff0000,00ff00,0000ff", 0.7, 3000ms, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenCastStandIn::Options options;
    options.fault = c.fault;
    options.colors = c.colors;
    options.hold = c.hold;
    ASSERT_TRUE(stack_->startStream(options)) << stack_->failure();
    test::ProcessResult run = record(nlohmann::json::object(), c.length);
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    const auto frames = test::decodeVideoFrames((stack_->dir() / "out.mp4").string());
    ASSERT_FALSE(frames.empty());
    std::vector<uint32_t> sequence;
    for (size_t i = 0; i < frames.size(); ++i) {
      const auto& f = frames[i];
      const uint32_t top = f.pixel(width_ / 4, height_ / 4), bottom = f.pixel(width_ * 3 / 4, height_ * 3 / 4);
      if (sequence.empty() || !near(sequence.back(), top)) sequence.push_back(top);
      if (!c.everyFrame && i + 1 < frames.size()) continue;
      EXPECT_TRUE(near(bottom, ~top & 0xffffff))
          << "frame " << i << " of " << frames.size() << " at " << f.pts << " s: " << std::hex << top << " above, "
          << bottom << " below";
    }
    // Every colour was recorded, so every change was looked at.
    EXPECT_EQ(sequence.size(), size_t(std::count(c.colors, c.colors + std::strlen(c.colors), ',') + 1));
    stack_->stopStream();
    std::filesystem::remove(stack_->dir() / "out.mp4");
  }
}

// A producer that lost its first picture (mutter 43 can, when it paints
// before the stream's buffers exist) sends nothing more on a still screen
// until it is asked again.
TEST_F(WaylandCaptureTest, AStillScreenWhoseFirstPictureWasLostStillStarts) {
  ScreenCastStandIn::Options options;
  options.colors = "00ff00";
  options.hold = 60;
  options.loseFirstPictures = true;
  options.damage = false;  // the consumer finds the changed rows itself
  ASSERT_TRUE(stack_->startStream(options)) << stack_->failure();
  test::ProcessResult run = record(nlohmann::json::object(), 500ms);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  ASSERT_EQ(test::eventsNamed(run.events(), "started").size(), 1u) << run.out;
  const auto frames = test::decodeVideoFrames((stack_->dir() / "out.mp4").string());
  ASSERT_FALSE(frames.empty());
  const uint32_t first = frames.front().pixel(width_ / 4, height_ / 4);
  EXPECT_TRUE(near(first, kGreen)) << std::hex << first;
}

// As on X11, with the desktop's sound through PipeWire: system audio and the
// microphone mixed into one track, and a pause cut out of picture and sound.
TEST_F(WaylandCaptureTest, PausesAndRecordsBothSoundSourcesMixed) {
  test::PulseServer sound(test::PulseServer::Kind::pipewire);
  const std::string player = std::string(VIREO_TEST_TOOLS_DIR) + "/pulse_player";
  test::Process system({player, "tone", "440", "20", "vireo_null"});
  test::Process microphone({player, "tone", "660", "20", "vireo_tone"});
  ASSERT_TRUE(stack_->startStream({})) << stack_->failure();
  const auto began = std::chrono::steady_clock::now();
  test::ProcessResult run = record({{"systemAudio", true}, {"microphone", true}, {"micDeviceId", "vireo_tone.monitor"}},
                                   2s, [](test::Process& vireo) {
                                     std::this_thread::sleep_for(1500ms);
                                     vireo.write("{\"cmd\":\"pause\"}\n");
                                     EXPECT_TRUE(vireo.waitForOutput(1, "\"paused\"", 10s));
                                     std::this_thread::sleep_for(2s);
                                     vireo.write("{\"cmd\":\"resume\"}\n");
                                     EXPECT_TRUE(vireo.waitForOutput(1, "\"resumed\"", 10s));
                                   });
  const double wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  const auto stopped = test::eventsNamed(run.events(), "stopped");
  ASSERT_EQ(stopped.size(), 1u) << run.out;
  EXPECT_TRUE(stopped[0].value("mixed", false)) << stopped[0];
  EXPECT_EQ(stopped[0].value("audioTracks", 0), 1) << stopped[0];

  // The 2 s pause is not in the file: about 3.5 s of the 5.5 s and more of
  // wall time, picture and sound alike.
  const std::string out = (stack_->dir() / "out.mp4").string();
  const double seconds = stopped[0].value("durationMs", 0.0) / 1000;
  EXPECT_GT(seconds, 3.0) << stopped[0];
  EXPECT_LT(seconds, wallSeconds - 1.8) << stopped[0];
  const auto video = test::probeStreams(out, "video");
  const auto audio = test::probeStreams(out, "audio");
  ASSERT_EQ(video.size(), 1u);
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_NEAR(std::stod(video[0].value("duration", "-1")), seconds, 0.3);
  EXPECT_NEAR(std::stod(audio[0].value("duration", "-1")), seconds, 0.3);

  const auto samples = test::decodeAudioChannel(out, 0);
  const double p440 = test::tonePower(samples, 440), p660 = test::tonePower(samples, 660),
               p550 = test::tonePower(samples, 550);
  EXPECT_GT(p440, 100 * p550) << "system audio missing";
  EXPECT_GT(p660, 100 * p550) << "microphone missing";
}

// Starts that the portal or the token check turn down.
TEST_F(WaylandCaptureTest, RefusedStartsLeaveNoFileAndTheRightTokens) {
  struct Case {
    const char* name;
    ScreenCastStandIn::Options options;
    const char* code;
    const char* messagePart;
    bool displaysTokenAfter;
  };
  ScreenCastStandIn::Options deny, fail, elsewhere;
  deny.answer = "deny";
  fail.answer = "fail";
  elsewhere.widthShift = 100;
  const Case cases[] = {
      // A cancelled dialog is the permission error; the token it did not take goes.
      {"deny", deny, "permission", "cancelled", false},
      // A portal failure says so; a token is kept (it was not refused).
      {"fail", fail, "capture-failed", "response 2", true},
      // Another monitor than asked for: the token that led there goes.
      {"another monitor", elsewhere, "capture-failed", "instead of display", false},
  };
  const std::string display = std::to_string(stack_->mainDisplay()["id"].get<uint32_t>());
  // Another display's token is never the one used, and always stays.
  const nlohmann::json other = {{"12345", "other-display-token"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(stack_->tokenFile().parent_path());
    nlohmann::json before = other;
    before[display] = "old-token";
    std::ofstream(stack_->tokenFile()) << before.dump();
    ASSERT_TRUE(stack_->startStream(c.options)) << stack_->failure();
    test::ProcessResult run = record(nlohmann::json::object(), 0ms);
    const auto errors = test::eventsNamed(run.events(), "error");
    ASSERT_FALSE(errors.empty()) << run.out;
    EXPECT_EQ(errors[0]["code"], c.code);
    EXPECT_NE(errors[0].value("message", "").find(c.messagePart), std::string::npos) << errors[0];
    EXPECT_FALSE(std::filesystem::exists(stack_->dir() / "out.mp4"));
    EXPECT_EQ(readJson(stack_->tokenFile()), c.displaysTokenAfter ? before : other);
    stack_->stopStream();
  }
}

// The stream's end from outside goes the fatal way, the file stays readable.
TEST_F(WaylandCaptureTest, ProducerOrPortalEndingIsFatal) {
  struct Case {
    const char* name;
    bool killProducer;
    std::optional<double> closeAfter;
  };
  const Case cases[] = {
      {"producer dies", true, std::nullopt},
      {"portal closes the session", false, 1.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenCastStandIn::Options options;
    options.closeAfter = c.closeAfter;
    ASSERT_TRUE(stack_->startStream(options)) << stack_->failure();
    test::ProcessResult run = record(nlohmann::json::object(), 4s, [&](test::Process&) {
      std::this_thread::sleep_for(1500ms);
      if (c.killProducer) stack_->killProducer();
    });
    test::expectCaptureEndedFatally(run, (stack_->dir() / "out.mp4").string());
    stack_->stopStream();
    std::filesystem::remove(stack_->dir() / "out.mp4");
  }
}

// For a display and for a window picked in the dialog alike: the portal is
// asked for that kind of source, and a stop gives its dialog up at once.
TEST_F(WaylandCaptureTest, StopWhileTheDialogIsOpenClosesTheSession) {
  struct Case {
    const char* name;
    nlohmann::json extra;
    int sourceType;
    std::string message;
  } cases[] = {
      {"a display", nlohmann::json::object(), 1,
       "capture did not start: stopped while the desktop was asked for the screen"},
      {"a window", {{"window", "pick"}}, 2, "capture did not start: stopped while the desktop was asked for the window"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenCastStandIn::Options options;
    options.answer = "never";
    ASSERT_TRUE(stack_->startStream(options)) << stack_->failure();
    test::Process vireo({test::vireoBinary()}, stack_->env());
    nlohmann::json start{{"cmd", "start"}, {"out", (stack_->dir() / "out.mp4").string()}};
    start.update(c.extra);
    vireo.write(start.dump() + "\n");
    // The dialog is open once the portal was asked to start.
    const auto asked = [&] {
      for (const auto& e : stack_->portalLog()) {
        if (e["call"] == "Start") return true;
      }
      return false;
    };
    for (int i = 0; i < 200 && !asked(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(asked());
    const auto before = std::chrono::steady_clock::now();
    vireo.write("{\"cmd\":\"stop\"}\n");
    test::ProcessResult run = vireo.wait(30s);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    // As any start that fails while a stop waits: the failure, then the stop.
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    const auto errors = test::eventsNamed(run.events(), "error");
    ASSERT_EQ(errors.size(), 1u) << run.out;
    EXPECT_EQ(errors[0]["code"], "capture-failed");
    EXPECT_EQ(errors[0]["message"], c.message);
    const auto stopped = test::eventsNamed(run.events(), "stopped");
    ASSERT_EQ(stopped.size(), 1u) << run.out;
    EXPECT_EQ(stopped[0]["reason"], "stop");
    EXPECT_TRUE(test::eventsNamed(run.events(), "started").empty()) << run.out;
    EXPECT_FALSE(std::filesystem::exists(stack_->dir() / "out.mp4"));
    bool closed = false;
    for (const auto& e : stack_->portalLog()) {
      closed = closed || e["call"] == "Close";
      if (e["call"] == "SelectSources") EXPECT_EQ(e["options"]["types"], c.sourceType) << e;
    }
    EXPECT_TRUE(closed);
    stack_->stopStream();
    std::filesystem::remove(stack_->dir() / "portal.log");
  }
}

}  // namespace
}  // namespace vireo

namespace vireo {
namespace {

// Without a session manager nothing links the stream to its producer: the
// start gives up with a reason instead of waiting for frames forever.
TEST(WaylandCaptureUnlinked, StartFailsSayingTheStreamWasNeverLinked) {
  signal(SIGPIPE, SIG_IGN);
  ScreenCastStandIn stack(/*sessionManager=*/false);
  ASSERT_EQ(stack.failure(), "");
  ASSERT_TRUE(stack.startStream({})) << stack.failure();
  test::Process vireo({test::vireoBinary()}, stack.env());
  vireo.write(nlohmann::json{{"cmd", "start"}, {"out", (stack.dir() / "out.mp4").string()}}.dump() + "\n");
  // Well within the wait for a first event; a start that never gives up fails here.
  EXPECT_TRUE(vireo.waitForOutput(1, "\"error\"", 30s)) << vireo.outputSoFar();
  vireo.write("{\"cmd\":\"stop\"}\n");
  const test::ProcessResult run = vireo.wait(30s);
  EXPECT_TRUE(test::eventsNamed(run.events(), "started").empty()) << run.out;
  const auto errors = test::eventsNamed(run.events(), "error");
  ASSERT_FALSE(errors.empty()) << run.out;
  EXPECT_EQ(errors[0]["code"], "capture-failed");
  EXPECT_NE(errors[0].value("message", "").find("never linked"), std::string::npos) << errors[0];
  EXPECT_FALSE(std::filesystem::exists(stack.dir() / "out.mp4"));
}

}  // namespace
}  // namespace vireo
