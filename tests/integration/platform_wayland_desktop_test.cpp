// The Wayland backend on the real desktop stack: a bare headless mutter with
// two virtual monitors, the real xdg-desktop-portal with GNOME's backend,
// PipeWire and WirePlumber, each test in its own folder and buses
// (tests/support/wayland-stack.sh). The permission to record comes from
// tests/fixtures/screencast, made once through gnome-shell's dialog by
// scripts/make-screencast-fixture.sh: a copy of the portal's permission store
// and the restore token of each monitor, so no dialog shows. Tokens are
// single-use, so every test starts from a fresh copy.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cmath>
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

// The monitors the fixture was made with: its entries name them.
const std::vector<std::string> kMonitors{"--virtual-monitor", "1280x720", "--virtual-monitor", "1024x768"};
constexpr uint32_t kRed = 0xff0000, kBlue = 0x0000ff, kGreen = 0x00ff00, kYellow = 0xffff00;

std::string readText(const fs::path& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text;
}

// Close enough after H.264 at a flat colour.
class WaylandDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);  // a stop written to a vireo that already ended
    const fs::path fixture = fs::path(VIREO_SOURCE_DIR) / "tests/fixtures/screencast";
    const fs::path root = home_.path();
    fs::create_directories(root / "data/flatpak/db");
    fs::copy_file(fixture / "screencast", root / "data/flatpak/db/screencast");
    stack_ = std::make_unique<test::WaylandStack>(test::WaylandStack::Options{kMonitors, (root / "data").string()});
    env_ = stack_->env();
    env_["XDG_STATE_HOME"] = (root / "state").string();
    env_["XDG_CONFIG_HOME"] = (root / "config").string();

    auto probe = test::runProcess({test::vireoBinary(), "--probe"}, "", env_, 30s);
    ASSERT_EQ(probe.exitCode, 0) << probe.err;
    const auto events = probe.events();
    ASSERT_EQ(events.size(), 1u) << probe.out;
    for (const auto& d : events[0]["displays"]) {
      if (d["pixelWidth"] == 1280) first_ = d;
      if (d["pixelWidth"] == 1024) second_ = d;
    }
    ASSERT_TRUE(first_.is_object() && second_.is_object()) << probe.out;
    // What vireo would have kept from the dialog's answers.
    fs::create_directories(root / "state/vireo");
    std::ofstream(root / "state/vireo/screencast.json")
        << nlohmann::json{{std::to_string(first_["id"].get<uint32_t>()), readText(fixture / "token-0")},
                          {std::to_string(second_["id"].get<uint32_t>()), readText(fixture / "token-1")}}
               .dump();
  }

  // A full-screen window of two colours on the output `width` pixels wide.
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

  // Records `display` until `whileRecording` returns (after "started"),
  // then stops, unless vireo ended by itself.
  test::ProcessResult record(const nlohmann::json& display, const std::function<void(test::Process&)>& whileRecording) {
    test::Process vireo({test::vireoBinary()}, env_);
    vireo.write(nlohmann::json{{"cmd", "start"},
                               {"out", out().string()},
                               {"cursorOut", (fs::path(home_.path()) / "out.cursor.json").string()},
                               {"fps", 30},
                               {"displayId", display["id"]}}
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
  nlohmann::json first_, second_;
};

TEST_F(WaylandDesktopTest, RecordsAWindowWithoutCursorPixelsAndLogsThePointer) {
  auto shown = window(1280, kRed, kBlue);
  // Over each half of the window; the pointer moves through mutter's
  // remote-desktop input, as no Wayland client may move it.
  const std::vector<std::pair<int, int>> points{{320, 180}, {960, 180}, {320, 540}, {960, 540}};
  std::vector<std::string> argv{"/usr/bin/python3", std::string(VIREO_SOURCE_DIR) + "/tests/tools/remote_pointer.py",
                                "--hold", "0.5"};
  for (const auto& [x, y] : points) argv.push_back(std::to_string(x) + "," + std::to_string(y));
  test::ProcessResult run = record(first_, [&](test::Process&) {
    test::ProcessResult moved = test::runProcess(argv, "", env_, 30s);
    EXPECT_NE(moved.out.find("done"), std::string::npos) << moved.out << moved.err;
    std::this_thread::sleep_for(500ms);
  });
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;

  // The window edge to edge, flat: no arrow where the pointer was.
  const auto frames = test::decodeVideoFrames(out().string());
  ASSERT_FALSE(frames.empty());
  for (const auto& f : frames) {
    ASSERT_EQ(f.width, 1280);
    ASSERT_EQ(f.height, 720);
    for (const auto& [x, y] : points) {
      const uint32_t expected = y < 360 ? kRed : kBlue;
      for (int dy = -4; dy <= 24; dy += 2) {
        for (int dx = -4; dx <= 16; dx += 2) {
          ASSERT_TRUE(near(f.pixel(x + dx, y + dy), expected))
              << std::hex << f.pixel(x + dx, y + dy) << std::dec << " at " << x + dx << "," << y + dy;
        }
      }
    }
  }

  // Every place the pointer went is in the cursor log.
  std::ifstream in(fs::path(home_.path()) / "out.cursor.json");
  const auto log = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(log.is_object());
  for (const auto& [x, y] : points) {
    SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
    bool seen = false;
    for (size_t i = 0; i < log["x"].size(); ++i) {
      seen = seen || (std::lround(log["x"][i].get<double>()) == x && std::lround(log["y"][i].get<double>()) == y);
    }
    EXPECT_TRUE(seen) << log["x"] << log["y"];
  }
}

TEST_F(WaylandDesktopTest, RecordsTheSecondMonitor) {
  auto left = window(1280, kRed, kBlue);
  auto right = window(1024, kGreen, kYellow);
  test::ProcessResult run = record(second_, [](test::Process&) { std::this_thread::sleep_for(1500ms); });
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  const auto frames = test::decodeVideoFrames(out().string());
  ASSERT_FALSE(frames.empty());
  for (const auto& f : frames) {
    ASSERT_EQ(f.width, 1024);
    ASSERT_EQ(f.height, 768);
    EXPECT_TRUE(near(f.pixel(512, 192), kGreen)) << std::hex << f.pixel(512, 192);
    EXPECT_TRUE(near(f.pixel(512, 576), kYellow)) << std::hex << f.pixel(512, 576);
  }
}

// A frozen compositor must not hold the session: the start fails within a
// bound and the next command is answered.
TEST_F(WaylandDesktopTest, AStartWhileTheCompositorIsStoppedFailsInsteadOfHolding) {
  stack_->signalCompositor(SIGSTOP);
  struct Thaw {
    test::WaylandStack& stack;
    ~Thaw() { stack.signalCompositor(SIGCONT); }
  } thaw{*stack_};
  test::Process vireo({test::vireoBinary()}, env_);
  vireo.write(nlohmann::json{{"cmd", "start"}, {"out", out().string()}, {"displayId", first_["id"]}}.dump() + "\n");
  ASSERT_TRUE(vireo.waitForOutput(1, "\"event\"", 10s)) << "the start held the session";
  vireo.write("{\"cmd\":\"status\"}\n");
  ASSERT_TRUE(vireo.waitForOutput(1, "\"status\"", 10s)) << "the status after it was not answered";
  vireo.write("{\"cmd\":\"stop\"}\n");
  const test::ProcessResult run = vireo.wait(30s);
  const auto errors = test::eventsNamed(run.events(), "error");
  ASSERT_EQ(errors.size(), 1u) << run.out;
  EXPECT_EQ(errors[0]["code"], "capture-failed");
  EXPECT_EQ(errors[0]["message"], "capture did not start: the display server does not answer");
  EXPECT_FALSE(std::filesystem::exists(out()));
}

TEST_F(WaylandDesktopTest, CompositorCrashEndsTheRecordingAsAFatalError) {
  auto shown = window(1280, kRed, kBlue);
  test::ProcessResult run = record(first_, [&](test::Process& vireo) {
    std::this_thread::sleep_for(1500ms);
    stack_->killCompositor();
    // vireo ends by itself; the stop written after it is not needed.
    vireo.waitForOutput(1, "\"stopped\"", 20s);
  });
  test::expectCaptureEndedFatally(run, out().string());
}

}  // namespace
}  // namespace vireo
