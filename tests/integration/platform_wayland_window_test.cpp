// One window recorded through GNOME's real portal: a private gnome-shell
// desktop (tests/support/wayland-stack.sh --shell: its dialog lists the
// windows), a test window of two known colours, and the dialog answered the
// way a user would (scripts/screencast-dialog.py clicking through mutter's
// remote-desktop input). The same desktop then brings the window back from
// the kept token without the dialog.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>
#include <thread>

#include "tests/support/media_probe.h"
#include "tests/support/process.h"
#include "tests/support/wayland_stack.h"

namespace vireo {
namespace {

using test::near;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uint32_t kRed = 0xff0000, kBlue = 0x0000ff, kBlack = 0x000000;
constexpr int kWidth = 640, kHeight = 360;

nlohmann::json readJson(const fs::path& path) {
  std::ifstream in(path);
  return nlohmann::json::parse(in, nullptr, false);
}

class WaylandWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);  // a stop written to a vireo that already ended
    test::WaylandStack::Options options;
    options.shell = true;
    stack_ = std::make_unique<test::WaylandStack>(options);
    env_ = stack_->env();
    env_["XDG_STATE_HOME"] = (fs::path(home_.path()) / "state").string();
    env_["XDG_CONFIG_HOME"] = (fs::path(home_.path()) / "config").string();
  }

  // vireo recording "pick" to `out`, started.
  std::unique_ptr<test::Process> startPick(const fs::path& out) {
    auto vireo = std::make_unique<test::Process>(std::vector<std::string>{test::vireoBinary()}, env_);
    vireo->write(nlohmann::json{{"cmd", "start"},
                                {"out", out.string()},
                                {"cursorOut", (fs::path(home_.path()) / "out.cursor.json").string()},
                                {"fps", 30},
                                {"window", "pick"}}
                     .dump() +
                 "\n");
    return vireo;
  }

  nlohmann::json status(test::Process& vireo) {
    const size_t before = vireo.outputSoFar().size();
    vireo.write("{\"cmd\":\"status\"}\n");
    // The output so far may hold an earlier status: only a new one counts.
    EXPECT_TRUE(vireo.waitForOutput(1, "\"status\"", 10s, before)) << "no status came";
    std::istringstream lines(vireo.outputSoFar().substr(before));
    for (std::string line; std::getline(lines, line);) {
      auto event = nlohmann::json::parse(line, nullptr, false);
      if (event.is_object() && event["event"] == "status") return event;
    }
    return {};
  }

  test::TempDir home_;
  std::unique_ptr<test::WaylandStack> stack_;
  std::map<std::string, std::string> env_;
};

TEST_F(WaylandWindowTest, RecordsThePickedWindowAndBringsItBackFromTheKeptToken) {
  // A display's token, which the window's must leave alone.
  const fs::path tokens = fs::path(home_.path()) / "state/vireo/screencast.json";
  fs::create_directories(tokens.parent_path());
  std::ofstream(tokens) << R"({"12345":"a-display-token"})";

  char colors[16];
  std::snprintf(colors, sizeof colors, "%06x,%06x", kRed, kBlue);
  test::Process window({std::string(VIREO_TEST_TOOLS_DIR) + "/wl_color_window", "--size",
                        std::to_string(kWidth) + "x" + std::to_string(kHeight), "--resize-to",
                        std::to_string(2 * kWidth) + "x" + std::to_string(kHeight), "--colors", colors},
                       env_);
  ASSERT_TRUE(window.waitForOutput(1, "shown", 15s)) << "the window did not show";

  auto probe = test::runProcess({test::vireoBinary(), "--probe"}, "", env_, 30s);
  ASSERT_EQ(probe.events().size(), 1u) << probe.out << probe.err;
  EXPECT_EQ(probe.events()[0]["features"]["windowCapture"], true);

  // The dialog: the window's row, then "Share" (a loaded machine may take a
  // while to show it).
  const fs::path out = fs::path(home_.path()) / "out.mp4";
  auto vireo = startPick(out);
  test::Process dialog({"/usr/bin/python3", std::string(VIREO_SOURCE_DIR) + "/scripts/screencast-dialog.py",
                        "--types", "2", "--answer-only", "--map-wait", "5"},
                       env_);
  ASSERT_TRUE(vireo->waitForOutput(1, "\"started\"", 40s)) << vireo->outputSoFar();
  // The dialog helper clicks again until it hears the recording started.
  dialog.write("started\n");
  EXPECT_TRUE(dialog.waitForOutput(1, "answered", 20s));

  // The pointer at two places over the window (where the desktop put it is
  // not known here; both points are well inside it wherever it is centred).
  const std::pair<int, int> first{560, 260}, second{700, 380};
  const test::ProcessResult moved = test::runProcess(
      {"/usr/bin/python3", std::string(VIREO_SOURCE_DIR) + "/tests/tools/remote_pointer.py", "--hold", "0.5",
       std::to_string(first.first) + "," + std::to_string(first.second),
       std::to_string(second.first) + "," + std::to_string(second.second)},
      "", env_, 30s);
  EXPECT_NE(moved.out.find("done"), std::string::npos) << moved.out << moved.err;
  nlohmann::json now = status(*vireo);
  EXPECT_EQ(now["window"]["width"], kWidth) << now;
  EXPECT_EQ(now["window"]["height"], kHeight) << now;

  // Twice as wide: fitted into the start size, black above and below.
  window.sendSignal(SIGUSR1);
  ASSERT_TRUE(window.waitForOutput(1, "resized", 10s));
  // The stream takes the new size when the compositor sends it, later on a
  // loaded machine; then a few frames more reach the file.
  const auto resizeDeadline = std::chrono::steady_clock::now() + 20s;
  do {
    std::this_thread::sleep_for(300ms);
    now = status(*vireo);
  } while (now["window"]["width"] != 2 * kWidth && std::chrono::steady_clock::now() < resizeDeadline);
  EXPECT_EQ(now["window"]["width"], 2 * kWidth) << now;
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(now["width"], kWidth) << now;
  vireo->write("{\"cmd\":\"stop\"}\n");
  const test::ProcessResult run = vireo->wait(60s);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;

  const auto frames = test::decodeVideoFrames(out.string());
  ASSERT_GE(frames.size(), 2u);
  for (const auto& f : frames) {
    ASSERT_EQ(f.width, kWidth);
    ASSERT_EQ(f.height, kHeight);
  }
  // The window's own picture, edge to edge, before the resize ...
  const auto& start = frames.front();
  const std::tuple<int, int, uint32_t> whole[] = {
      {4, 4, kRed}, {kWidth - 4, kHeight / 2 - 8, kRed}, {4, kHeight / 2 + 8, kBlue}, {kWidth - 4, kHeight - 4, kBlue}};
  for (const auto& [x, y, want] : whole) {
    EXPECT_TRUE(near(start.pixel(x, y), want)) << std::hex << start.pixel(x, y) << std::dec << " at " << x << "," << y;
  }
  // ... and after it, half as high, centred.
  const auto& end = frames.back();
  const std::pair<int, uint32_t> fitted[] = {
      {kHeight / 8, kBlack}, {3 * kHeight / 8, kRed}, {5 * kHeight / 8, kBlue}, {7 * kHeight / 8, kBlack}};
  for (const auto& [y, want] : fitted) {
    EXPECT_TRUE(near(end.pixel(kWidth / 2, y), want)) << std::hex << end.pixel(kWidth / 2, y) << std::dec << " at y " << y;
  }

  // The cursor log is in the window's coordinates: both places, shifted by
  // the same offset (the window's place), inside the window.
  const nlohmann::json log = readJson(fs::path(home_.path()) / "out.cursor.json");
  ASSERT_TRUE(log.is_object());
  EXPECT_EQ(log["screen"]["rect"], (nlohmann::json{{"x", 0}, {"y", 0}, {"width", kWidth}, {"height", kHeight}}));
  bool paired = false;
  for (size_t i = 0; i < log["x"].size() && !paired; ++i) {
    const long x = std::lround(log["x"][i].get<double>()), y = std::lround(log["y"][i].get<double>());
    const long dx = first.first - x, dy = first.second - y;
    if ((dx == 0 && dy == 0) || x < 0 || y < 0 || x >= kWidth || y >= kHeight) continue;
    for (size_t j = 0; j < log["x"].size(); ++j) {
      paired = paired || (std::lround(log["x"][j].get<double>()) == second.first - dx &&
                          std::lround(log["y"][j].get<double>()) == second.second - dy);
    }
  }
  EXPECT_TRUE(paired) << log["x"] << log["y"];

  // The choice is kept under the window's own key.
  const nlohmann::json kept = readJson(tokens);
  EXPECT_EQ(kept.value("12345", ""), "a-display-token") << kept;
  ASSERT_TRUE(kept.contains("window") && kept["window"].is_string()) << kept;

  // The next pick restores the same window without a dialog; closing the
  // window ends that recording, the file kept.
  const fs::path again = fs::path(home_.path()) / "again.mp4";
  vireo = startPick(again);
  ASSERT_TRUE(vireo->waitForOutput(1, "\"started\"", 20s)) << "no start without the dialog: "
                                                          << vireo->outputSoFar();
  std::this_thread::sleep_for(1s);
  window.sendSignal(SIGTERM);
  EXPECT_TRUE(vireo->waitForOutput(1, "\"stopped\"", 20s));
  vireo->write("{\"cmd\":\"stop\"}\n");
  const test::ProcessResult closed = vireo->wait(30s);
  test::expectCaptureEndedFatally(closed, again.string());
  const auto errors = test::eventsNamed(closed.events(), "error");
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors[0].value("message", "").find("the recorded window"), std::string::npos) << errors[0];
}

}  // namespace
}  // namespace vireo
