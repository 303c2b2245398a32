// The Wayland backend on KDE Plasma as far as this machine allows: KWin with
// one virtual output, the real xdg-desktop-portal with KDE's backend,
// PipeWire and WirePlumber (tests/support/kde-stack.sh). KWin's virtual output
// delivers no buffer to a screen cast here, and Debian's portal-kde cannot
// show its dialog: the probe, the refusal without a kept permission, a start
// through a kept one and the no-frames path are what can be tested. KDE's
// stream has a size but no position: the monitor is matched by its size.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/process.h"
#include "tests/support/wayland_stack.h"

namespace vireo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class WaylandKdeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    test::WaylandStack::Options options;
    options.kde = true;
    stack_ = std::make_unique<test::WaylandStack>(options);
    env_ = stack_->env();
    env_["XDG_STATE_HOME"] = home_.file("state");
  }

  nlohmann::json probe() {
    auto run = test::runProcess({test::vireoBinary(), "--probe"}, "", env_, 30s);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const auto events = run.events();
    return events.size() == 1 ? events[0] : nlohmann::json();
  }

  // Starts a recording of the main display, stops it after `length`.
  test::ProcessResult record(std::chrono::milliseconds length) {
    test::Process vireo({test::vireoBinary()}, env_);
    vireo.write(nlohmann::json{{"cmd", "start"},
                               {"out", home_.file("out.mp4")},
                               {"cursorOut", home_.file("out.cursor.json")}}
                    .dump() +
                "\n");
    std::this_thread::sleep_for(length);
    vireo.write("{\"cmd\":\"stop\"}\n");
    return vireo.wait(60s);
  }

  test::TempDir home_;
  std::unique_ptr<test::WaylandStack> stack_;
  std::map<std::string, std::string> env_;
};

TEST_F(WaylandKdeTest, ProbeStartsAndRefusalsWithoutFrames) {
  // The output, its id from its name (the same in a new session), the main one.
  const nlohmann::json before = probe();
  ASSERT_EQ(before["displays"].size(), 1u) << before;
  const nlohmann::json display = before["displays"][0];
  EXPECT_EQ(display["main"], true);
  EXPECT_EQ(display["frame"], (nlohmann::json{{"x", 0}, {"y", 0}, {"width", 1280}, {"height", 720}}));
  EXPECT_EQ(before["features"]["cursorLog"], true);
  // KDE's portal offers single windows too.
  EXPECT_EQ(before["features"]["windowCapture"], true);
  EXPECT_EQ(before["screenCaptureAllowed"], false);
  EXPECT_EQ(before["sckAvailable"], true);
  const std::string id = std::to_string(display["id"].get<uint32_t>());

  // No kept permission: the dialog cannot appear, the start is refused.
  test::ProcessResult refused = record(1s);
  const auto errors = test::eventsNamed(refused.events(), "error");
  ASSERT_EQ(errors.size(), 1u) << refused.out << refused.err;
  EXPECT_EQ(errors[0]["code"], "permission");
  EXPECT_FALSE(fs::exists(home_.file("out.mp4")));

  // A kept permission: no dialog, the start goes through; no frame ever
  // comes from KWin's virtual output here, so the warning after 5 s and the
  // no-frames end.
  const std::string token = "3f1d6c5e-0d3a-4c55-9a0e-6c9f5b1e2a77";
  const auto seeded = test::runProcess(
      {"/usr/bin/python3", std::string(VIREO_SOURCE_DIR) + "/tests/tools/kde_screencast_permission.py", token, "0,0"},
      "", env_, 30s);
  ASSERT_EQ(seeded.out, "seeded\n") << seeded.err;
  fs::create_directories(home_.file("state/vireo"));
  std::ofstream(home_.file("state/vireo/screencast.json")) << nlohmann::json{{id, token}}.dump();
  EXPECT_EQ(probe()["screenCaptureAllowed"], true);

  test::ProcessResult run = record(6500ms);
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  const auto events = run.events();
  ASSERT_EQ(events.size(), 3u) << run.out << run.err;
  EXPECT_EQ(events[0], (nlohmann::json{{"event", "warning"},
                                      {"code", "no-frames-yet"},
                                      {"message", "no frame from the display after 5 s"}}));
  EXPECT_EQ(events[1]["code"], "no-frames");
  EXPECT_EQ(events[2]["event"], "stopped");
  // The token the portal gave back is kept for the display.
  std::ifstream in(home_.file("state/vireo/screencast.json"));
  const auto kept = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(kept.is_object() && kept.contains(id)) << kept;

  // A new session names the output the same.
  stack_.reset();
  test::WaylandStack::Options options;
  options.kde = true;
  stack_ = std::make_unique<test::WaylandStack>(options);
  for (const auto& [key, value] : stack_->env()) env_[key] = value;
  EXPECT_EQ(probe()["displays"][0]["id"], display["id"]);
}

}  // namespace
}  // namespace vireo
