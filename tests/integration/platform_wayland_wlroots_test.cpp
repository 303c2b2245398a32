// The Wayland backend on a wlroots desktop: a headless sway with two outputs,
// the real xdg-desktop-portal with xdg-desktop-portal-wlr, PipeWire and
// WirePlumber, each test in its own folder and buses
// (tests/support/sway-stack.sh). The portal's chooser is a script that names
// HEADLESS-2 and counts how often it was asked. This portal offers no cursor
// metadata and labels a monitor stream with another source type than a
// monitor's; vireo must record all the same and say what it cannot.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "tests/support/media_probe.h"
#include "tests/support/process.h"
#include "tests/support/wayland_stack.h"

namespace vireo {
namespace {

using test::near;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uint32_t kGreen = 0x00ff00, kYellow = 0xffff00, kRed = 0xff0000, kBlue = 0x0000ff;

int lines(const std::string& path) {
  std::ifstream in(path);
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

class WaylandWlrootsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    test::WaylandStack::Options options;
    options.swayChosenOutput = "HEADLESS-2";
    stack_ = std::make_unique<test::WaylandStack>(options);
    env_ = stack_->env();
    env_["XDG_STATE_HOME"] = home_.file("state");
    probe_ = probe();
    for (const auto& d : probe_["displays"]) {
      if (d["pixelWidth"] == 1280) first_ = d;
      if (d["pixelWidth"] == 1024) second_ = d;
    }
    ASSERT_TRUE(first_.is_object() && second_.is_object()) << probe_;
  }

  nlohmann::json probe() {
    auto run = test::runProcess({test::vireoBinary(), "--probe"}, "", env_, 30s);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const auto events = run.events();
    return events.size() == 1 ? events[0] : nlohmann::json();
  }

  std::unique_ptr<test::Process> window(int width, uint32_t top, uint32_t bottom) {
    char colors[16];
    std::snprintf(colors, sizeof colors, "%06x,%06x", top, bottom);
    auto process = std::make_unique<test::Process>(
        std::vector<std::string>{std::string(VIREO_TEST_TOOLS_DIR) + "/wl_color_window", "--output-width",
                                 std::to_string(width), "--colors", colors},
        env_);
    EXPECT_TRUE(process->waitForOutput(1, "shown", 15s)) << "the window did not show";
    return process;
  }

  test::ProcessResult record(const nlohmann::json& display, const std::function<void(test::Process&)>& whileRecording,
                             bool showCursor = false) {
    test::Process vireo({test::vireoBinary()}, env_);
    vireo.write(nlohmann::json{{"cmd", "start"},
                               {"out", out().string()},
                               {"cursorOut", home_.file("out.cursor.json")},
                               {"fps", 30},
                               {"displayId", display["id"]},
                               {"debugShowCursor", showCursor}}
                    .dump() +
                "\n");
    if (vireo.waitForOutput(1, "\"event\"", 30s) && vireo.outputSoFar().find("\"started\"") != std::string::npos) {
      whileRecording(vireo);
    }
    vireo.write("{\"cmd\":\"stop\"}\n");
    return vireo.wait(60s);
  }

  fs::path out() const { return fs::path(home_.path()) / "out.mp4"; }

  test::TempDir home_;
  std::unique_ptr<test::WaylandStack> stack_;
  std::map<std::string, std::string> env_;
  nlohmann::json probe_, first_, second_;
};

TEST_F(WaylandWlrootsTest, RecordsTheChosenMonitorKeepsTheTokenAndSaysThereIsNoCursorLog) {
  EXPECT_EQ(probe_["features"]["cursorLog"], false) << probe_;
  EXPECT_EQ(probe_["screenCaptureAllowed"], false);
  // This portal shares outputs only: no window can be picked.
  EXPECT_EQ(probe_["features"]["windowCapture"], false) << probe_;
  {
    const nlohmann::json start = {{"cmd", "start"}, {"out", out().string()}, {"window", "pick"}};
    const auto picked = test::runProcess({test::vireoBinary()}, start.dump() + "\n", env_, 30s);
    const auto events = picked.events();
    ASSERT_FALSE(events.empty()) << picked.out << picked.err;
    EXPECT_EQ(events[0], (nlohmann::json{{"event", "error"},
                                         {"message", "window \"pick\" can't be used: the desktop's screen-sharing "
                                                     "portal offers no window source (it shares whole screens only)"},
                                         {"code", "bad-args"}}));
    EXPECT_FALSE(fs::exists(out()));
  }
  auto left = window(1280, kRed, kBlue);
  auto right = window(1024, kGreen, kYellow);

  // The third start asks for the cursor in the picture, which this portal
  // can draw in (the pointer is elsewhere, so the colours stay flat).
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run == 0 ? "first start: the chooser" : run == 1 ? "second start: the kept token" : "drawn-in cursor");
    const bool showCursor = run == 2;
    test::ProcessResult result =
        record(second_, [](test::Process&) { std::this_thread::sleep_for(1500ms); }, showCursor);
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    const auto events = result.events();
    ASSERT_GE(events.size(), 3u) << result.out;
    EXPECT_EQ(events[0]["event"], "started");
    EXPECT_EQ(events[0]["cursorInVideo"], showCursor);
    EXPECT_EQ(events[1]["code"], "no-cursor-log") << events[1];

    // The second monitor, its window edge to edge, without a cursor.
    const auto frames = test::decodeVideoFrames(out().string());
    ASSERT_GE(frames.size(), 2u);
    for (size_t i = 0; i < frames.size(); ++i) {
      const auto& f = frames[i];
      SCOPED_TRACE("frame " + std::to_string(i) + " of " + std::to_string(frames.size()));
      ASSERT_EQ(f.width, 1024);
      ASSERT_EQ(f.height, 768);
      // Headless sway can hand a new stream the output's picture from just
      // before the window that the test opened a moment ago was painted
      // there (seen in 2 of 4 first starts); later starts find it long shown.
      if (run == 0 && i == 0) continue;
      EXPECT_TRUE(near(f.pixel(512, 192), kGreen)) << std::hex << f.pixel(512, 192);
      EXPECT_TRUE(near(f.pixel(512, 576), kYellow)) << std::hex << f.pixel(512, 576);
    }
    std::ifstream in(home_.file("out.cursor.json"));
    const auto log = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(log.is_object());
    EXPECT_TRUE(log["x"].empty()) << log["x"];

    // The chooser was asked once, for the first start only.
    EXPECT_EQ(lines(stack_->chooserLog()), 1);
    EXPECT_EQ(probe()["screenCaptureAllowed"], false) << "the token is for the second display, not the main one";
    fs::remove(out());
  }
}

TEST_F(WaylandWlrootsTest, CompositorCrashEndsTheRecordingAsAFatalError) {
  auto right = window(1024, kGreen, kYellow);
  test::ProcessResult run = record(second_, [&](test::Process& vireo) {
    std::this_thread::sleep_for(1500ms);
    stack_->killCompositor();
    vireo.waitForOutput(1, "\"stopped\"", 20s);
  });
  test::expectCaptureEndedFatally(run, out().string());
}

// Two monitors alike side by side: the portal gives both the position 0,0
// and the same size, and the chooser shares the right-hand one. Only that
// one may be recorded, and a start refused for the other leaves the kept
// tokens of other displays alone.
TEST(WaylandWlrootsAlikeMonitors, RecordsOnlyTheMonitorTheDesktopShared) {
  signal(SIGPIPE, SIG_IGN);
  test::WaylandStack::Options options;
  options.swayChosenOutput = "HEADLESS-2";
  options.swaySecondMode = "1280x720";
  test::WaylandStack stack(options);
  test::TempDir home;
  auto env = stack.env();
  env["XDG_STATE_HOME"] = home.file("state");
  const fs::path tokens = fs::path(home.file("state")) / "vireo" / "screencast.json";
  // Until sway has laid both outputs out as configured.
  nlohmann::json left, right;
  std::string probed;
  for (int attempt = 0; attempt < 50; ++attempt) {
    const auto probe = test::runProcess({test::vireoBinary(), "--probe"}, "", env, 30s);
    const auto events = probe.events();
    probed = probe.out + probe.err;
    left = right = nullptr;
    if (events.size() == 1) {
      for (const auto& d : events[0]["displays"]) (d["frame"]["x"] == 0 ? left : right) = d;
    }
    const nlohmann::json leftFrame = {{"x", 0}, {"y", 0}, {"width", 1280}, {"height", 720}};
    const nlohmann::json rightFrame = {{"x", 1280}, {"y", 0}, {"width", 1280}, {"height", 720}};
    if (left.is_object() && right.is_object() && left["frame"] == leftFrame && right["frame"] == rightFrame) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(left.is_object() && right.is_object()) << probed;
  ASSERT_EQ(left["frame"]["width"], right["frame"]["width"]) << probed;
  // Full screen on the last output of that width: the right-hand one.
  auto showWindow = [&] {
    auto window = std::make_unique<test::Process>(
        std::vector<std::string>{std::string(VIREO_TEST_TOOLS_DIR) + "/wl_color_window", "--output-width", "1280",
                                 "--colors", "00ff00,ffff00"},
        env);
    EXPECT_TRUE(window->waitForOutput(1, "shown", 15s)) << "the window did not show";
    return window;
  };
  auto window = showWindow();

  // A still output sends a new stream nothing: the window is shown anew
  // once the start is under way.
  auto record = [&](const nlohmann::json& display) {
    test::Process vireo({test::vireoBinary()}, env);
    vireo.write(nlohmann::json{{"cmd", "start"}, {"out", home.file("out.mp4")}, {"fps", 30}, {"displayId", display["id"]}}
                    .dump() +
                "\n");
    std::this_thread::sleep_for(1s);
    window.reset();
    window = showWindow();
    if (vireo.waitForOutput(1, "\"event\"", 30s) && vireo.outputSoFar().find("\"started\"") != std::string::npos) {
      std::this_thread::sleep_for(1s);
    }
    vireo.write("{\"cmd\":\"stop\"}\n");
    return vireo.wait(60s);
  };
  const std::string rightKey = std::to_string(right["id"].get<uint32_t>());

  // The right-hand monitor, asked for and shared: recorded, its token kept,
  // and the kept token restores it without the chooser.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "the chooser" : "the kept token");
    const test::ProcessResult result = record(right);
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_TRUE(test::eventsNamed(result.events(), "error").empty()) << result.out;
    // The right-hand monitor's window, once painted (a new stream can show
    // the picture from before it; see above).
    const auto frames = test::decodeVideoFrames(home.file("out.mp4"));
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().width, right["pixelWidth"]);
    EXPECT_TRUE(near(frames.back().pixel(640, 180), kGreen)) << std::hex << frames.back().pixel(640, 180);
    EXPECT_TRUE(near(frames.back().pixel(640, 540), kYellow)) << std::hex << frames.back().pixel(640, 540);
    EXPECT_EQ(lines(stack.chooserLog()), 1);
    std::ifstream in(tokens);
    const auto kept = nlohmann::json::parse(in, nullptr, false);
    ASSERT_TRUE(kept.is_object()) << "no token kept";
    EXPECT_EQ(kept.size(), 1u) << kept;
    EXPECT_TRUE(kept.contains(rightKey)) << kept;
    fs::remove(home.file("out.mp4"));
  }

  // The left-hand monitor asked for while the chooser shares the right-hand
  // one: refused, naming both, nothing recorded, the right one's token kept.
  const test::ProcessResult refused = record(left);
  const auto errors = test::eventsNamed(refused.events(), "error");
  ASSERT_FALSE(errors.empty()) << refused.out;
  EXPECT_EQ(errors[0]["code"], "capture-failed");
  EXPECT_NE(errors[0].value("message", "").find("HEADLESS-2"), std::string::npos) << errors[0];
  EXPECT_FALSE(fs::exists(home.file("out.mp4")));
  EXPECT_EQ(lines(stack.chooserLog()), 2);
  std::ifstream in(tokens);
  const auto kept = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(kept.is_object()) << "the token file is gone";
  EXPECT_EQ(kept.size(), 1u) << kept;
  EXPECT_TRUE(kept.contains(rightKey)) << kept;
}

}  // namespace
}  // namespace vireo
