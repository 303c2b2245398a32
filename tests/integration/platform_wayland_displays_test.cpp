// The Wayland backend against a real compositor: a private headless mutter
// with two virtual monitors (tests/support/wayland-stack.sh). DISPLAY still
// names the test's X server, as Xwayland's would in a Wayland session: the
// Wayland session decides the backend.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tests/support/process.h"
#include "tests/support/wayland_stack.h"

namespace vireo::test {
namespace {

const std::vector<std::string> kTwoMonitors{"--virtual-monitor", "1280x720", "--virtual-monitor", "1920x1080"};

nlohmann::json probe(const WaylandStack& stack) {
  auto run = runProcess({vireoBinary(), "--probe"}, "", stack.env(), std::chrono::seconds(30));
  EXPECT_EQ(run.exitCode, 0) << run.err;
  auto events = run.events();
  EXPECT_EQ(events.size(), 1u) << run.out;
  return events.empty() ? nlohmann::json{} : events[0];
}

// Display ids by their pixel size, which tells the two monitors apart.
std::map<std::string, uint32_t> idsBySize(const nlohmann::json& report) {
  std::map<std::string, uint32_t> ids;
  for (const auto& d : report["displays"]) {
    ids[std::to_string(d["pixelWidth"].get<int>()) + "x" + std::to_string(d["pixelHeight"].get<int>())] =
        d["id"].get<uint32_t>();
  }
  return ids;
}

TEST(WaylandDisplays, ProbeListsTheMonitorsWithIdsThatSurviveARestart) {
  nlohmann::json first;
  {
    WaylandStack stack({kTwoMonitors, std::nullopt});
    first = probe(stack);
  }
  ASSERT_EQ(first["displays"].size(), 2u) << first.dump();
  int mains = 0;
  for (const auto& d : first["displays"]) {
    SCOPED_TRACE(d.dump());
    EXPECT_EQ(d["scale"], 1);
    EXPECT_EQ(d["refreshHz"], 60);
    if (d["main"] == true) {
      ++mains;
      // Global space starts at the main display's top-left.
      EXPECT_EQ(d["frame"]["x"], 0);
      EXPECT_EQ(d["frame"]["y"], 0);
    }
    EXPECT_EQ(d["frame"]["width"], d["pixelWidth"]);
    EXPECT_EQ(d["frame"]["height"], d["pixelHeight"]);
  }
  EXPECT_EQ(mains, 1);
  const auto ids = idsBySize(first);
  ASSERT_TRUE(ids.count("1280x720") && ids.count("1920x1080")) << first.dump();
  EXPECT_NE(ids.at("1280x720"), ids.at("1920x1080"));
  // Nothing leaves a window out of a Wayland screen stream.
  EXPECT_EQ(first["features"]["excludeWindows"], false);

  // A new compositor (a new session) gives the same monitors the same ids.
  WaylandStack again({kTwoMonitors, std::nullopt});
  EXPECT_EQ(idsBySize(probe(again)), ids);
}

TEST(WaylandDisplays, PointerToolsSayTheyCannot) {
  WaylandStack stack;
  auto warp = runProcess({vireoBinary(), "--cursor-warp", "10", "20"}, "", stack.env(), std::chrono::seconds(30));
  EXPECT_EQ(warp.exitCode, 1);
  ASSERT_EQ(warp.events().size(), 1u) << warp.out;
  EXPECT_EQ(warp.events()[0], (nlohmann::json{{"ok", false}, {"x", 10}, {"y", 20}}));
  EXPECT_NE(warp.err.find("vireo: can't move the pointer: "), std::string::npos) << warp.err;

  auto pos = runProcess({vireoBinary(), "--cursor-pos"}, "", stack.env(), std::chrono::seconds(30));
  EXPECT_EQ(pos.exitCode, 1);
  ASSERT_EQ(pos.events().size(), 1u) << pos.out;
  EXPECT_EQ(pos.events()[0]["event"], "error");
  EXPECT_EQ(pos.events()[0]["code"], "unsupported");
  EXPECT_NE(pos.events()[0]["message"].get<std::string>().find("can't read the pointer position: "),
            std::string::npos);
}

}  // namespace
}  // namespace vireo::test
