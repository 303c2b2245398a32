#include <gtest/gtest.h>

#include "platform/wayland/output_layout.h"
#include "platform/wayland/wayland_display_service.h"

namespace vireo {
namespace {

using wayland::Output;

TEST(WaylandDisplayIds, Fnv1aOfTheOutputName) {
  struct Case {
    const char* name;
    uint32_t id;
  } cases[] = {
      {"", 0x811c9dc5u},        // the offset basis
      {"a", 0xe40c292cu},       // published FNV-1a test vectors
      {"foobar", 0xbf9cf968u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wayland::displayIdForName(c.name), c.id);
  }
  EXPECT_NE(wayland::displayIdForName("Meta-0"), wayland::displayIdForName("Meta-1"));
}

// A desktop with a 2x panel at the compositor's origin and a 1080p monitor
// right of it, turned upright on its side to the left.
std::vector<Output> twoOutputs() {
  Output laptop{"eDP-1", 0, 0, 1440, 900, 2880, 1800, 60000, 0, 2};
  Output side{"DP-1", 1440, -200, 1080, 1920, 1920, 1080, 59940, 1, 1};
  return {laptop, side};
}

WaylandDisplayService serviceFor(std::vector<Output> outputs, std::optional<std::string> primary, int* reads = nullptr) {
  return WaylandDisplayService([=] {
    if (reads) ++*reads;
    return WaylandDisplayService::Layout{outputs, primary};
  });
}

TEST(WaylandDisplayService, GlobalFramesScaleAndModeFromTheOutputs) {
  struct Case {
    const char* name;
    std::optional<std::string> primary;
    const char* main;
    Rect laptopFrame;
    Rect sideFrame;
  } cases[] = {
      // Without a primary monitor the one at the compositor's origin is main.
      {"no primary", std::nullopt, "eDP-1", {0, 0, 1440, 900}, {1440, -200, 1080, 1920}},
      // A primary elsewhere moves the origin of global space to its top-left.
      {"primary side", "DP-1", "DP-1", {-1440, 200, 1440, 900}, {0, 0, 1080, 1920}},
      // A primary name that no output has counts as none.
      {"unknown primary", "HDMI-9", "eDP-1", {0, 0, 1440, 900}, {1440, -200, 1080, 1920}},
  };
  const uint32_t laptop = wayland::displayIdForName("eDP-1");
  const uint32_t side = wayland::displayIdForName("DP-1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto service = serviceFor(twoOutputs(), c.primary);
    EXPECT_EQ(service.activeDisplayList(), (std::vector<uint32_t>{laptop, side}));
    EXPECT_EQ(service.mainDisplayId(), wayland::displayIdForName(c.main));
    EXPECT_EQ(service.displayBounds(laptop), c.laptopFrame);
    EXPECT_EQ(service.displayBounds(side), c.sideFrame);
  }

  auto service = serviceFor(twoOutputs(), std::nullopt);
  const auto screens = service.screens();
  ASSERT_EQ(screens.size(), 2u);
  EXPECT_EQ(screens[0].displayNumber, laptop);
  EXPECT_DOUBLE_EQ(screens[0].backingScale, 2.0);
  EXPECT_EQ(screens[1].displayNumber, side);
  EXPECT_DOUBLE_EQ(screens[1].backingScale, 1.0);  // the turned panel's pixels run the other way

  const auto mode = service.displayMode(side);
  ASSERT_TRUE(mode);
  EXPECT_DOUBLE_EQ(mode->width, 1080);
  EXPECT_DOUBLE_EQ(mode->pixelWidth, 1080);
  EXPECT_DOUBLE_EQ(mode->refreshHz, 59.94);
  EXPECT_FALSE(service.displayMode(12345));
  EXPECT_EQ(service.displayBounds(12345), Rect{});
}

TEST(WaylandDisplayService, FractionalScaleIsPixelsPerPoint) {
  // A 1.25 desktop scale: the compositor reports the logical size.
  Output panel{"eDP-1", 0, 0, 1536, 864, 1920, 1080, 60000, 0, 2};
  EXPECT_DOUBLE_EQ(wayland::pixelsPerPoint(panel), 1.25);
  // Without a logical size the integer scale stands.
  Output bare{"X-1", 0, 0, 0, 0, 2560, 1440, 0, 0, 2};
  EXPECT_DOUBLE_EQ(wayland::pixelsPerPoint(bare), 2.0);
}

// No compositor, or one that did not answer in time: no displays. Only the
// one that is there but silent (stopped, hung) "does not answer": a start
// must say so rather than that there are no outputs.
TEST(WaylandDisplayService, NoCompositorMeansNoDisplaysAndASilentOneDoesNotAnswer) {
  for (bool timedOut : {false, true}) {
    SCOPED_TRACE(timedOut ? "timed out" : "no compositor");
    WaylandDisplayService service([timedOut] { return WaylandDisplayService::Layout{{}, {}, timedOut}; });
    EXPECT_EQ(service.answers(std::chrono::seconds(3)), !timedOut);
    EXPECT_FALSE(service.activeDisplayList());
    EXPECT_EQ(service.mainDisplayId(), 0u);
    EXPECT_TRUE(service.screens().empty());
    EXPECT_EQ(service.displayBounds(wayland::displayIdForName("eDP-1")), Rect{});
  }
}

TEST(WaylandDisplayService, OneReadingServesTheQueriesOfAMoment) {
  int reads = 0;
  auto service = serviceFor(twoOutputs(), std::nullopt, &reads);
  service.activeDisplayList();
  service.mainDisplayId();
  service.displayBounds(wayland::displayIdForName("DP-1"));
  service.screens();
  EXPECT_EQ(reads, 1);
}

}  // namespace
}  // namespace vireo
