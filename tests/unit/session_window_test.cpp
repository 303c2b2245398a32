// Recording one window on fake services: the window is looked up before
// anything is made, sizes the video, and its stream's news reach the host.
#include <filesystem>

#include "tests/unit/session_rig.h"

namespace vireo::test {
namespace {

TEST(SessionWindow, AWindowThatIsNotThereFailsBeforeAnyFileIsMade) {
  struct Case {
    const char* name;
    json command;  // over {"out": <dir>/sub/out.mp4}
    std::string message;
    std::string code;
  } cases[] = {
      {"unknown id", {{"window", 99}}, "window 99 is not a mapped window", "no-window"},
      {"no dialog on this desktop", {{"window", "pick"}}, "no dialog here", "bad-args"},
      {"beside an area", {{"window", 7}, {"rect", {{"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}}}},
       "window can't be combined with displayId or rect", "bad-args"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRig rig;
    json command = c.command;
    command["out"] = rig.dir.file("sub/out.mp4");
    rig.start(command);
    rig.settle();
    ASSERT_EQ(rig.events().size(), 1u);
    EXPECT_EQ(rig.events()[0], (json{{"event", "error"}, {"message", c.message}, {"code", c.code}}));
    EXPECT_EQ(rig.session->state(), State::idle);
    EXPECT_TRUE(rig.capture->streams.empty());
    EXPECT_FALSE(std::filesystem::exists(rig.dir.file("sub")));
  }
}

TEST(SessionWindow, RecordsTheWindowAtItsStartSizeAndPassesItsNewsOn) {
  SessionRig rig;
  // The host names the frame; the client inside it is recorded.
  rig.capture->windows[70] = WindowTarget{77, Rect{100, 50, 301, 200}};
  rig.start({{"window", 70}});
  ASSERT_TRUE(rig.runUntil([&] { return rig.session->state() == State::recording; }));
  ASSERT_TRUE(rig.stream());
  EXPECT_EQ(rig.stream()->configuration.windowId, 77u);
  EXPECT_EQ(rig.stream()->configuration.width, 302);  // even
  EXPECT_EQ(rig.stream()->configuration.height, 200);
  EXPECT_FALSE(rig.stream()->configuration.sourceRect);
  EXPECT_TRUE(rig.stream()->filter.excludedWindows.empty());

  rig.deliverFrame();
  ASSERT_TRUE(rig.runUntilEvent("started"));
  const json started = *rig.findEvent("started");
  EXPECT_EQ(started["width"], 302);
  EXPECT_EQ(started["rect"], (json{{"x", 100}, {"y", 50}, {"width", 301}, {"height", 200}}));

  // The window grew and moved: the video keeps its size, status tells both.
  rig.stream()->frameOfWindow = Rect{300, 60, 641, 400};
  rig.send("status");
  ASSERT_TRUE(rig.runUntilEvent("status"));
  const json status = *rig.findEvent("status");
  EXPECT_EQ(status["width"], 302);
  EXPECT_EQ(status["window"], (json{{"id", 77}, {"width", 641}, {"height", 400}}));

  rig.clearOutput();
  rig.send(json{{"cmd", "exclude"}, {"windowIds", {42}}});
  ASSERT_EQ(rig.events().size(), 1u);
  EXPECT_EQ(rig.events()[0], (json{{"event", "error"},
                                   {"message", "exclude failed: windows can't be left out of a window recording"},
                                   {"code", "capture-failed"}}));
  EXPECT_TRUE(rig.stream()->updates.empty());

  rig.clearOutput();
  auto delegate = rig.stream()->delegate.lock();
  ASSERT_TRUE(delegate);
  delegate->didWarn("window-hidden", "window 77 is hidden");
  ASSERT_TRUE(rig.runUntilEvent("warning"));
  EXPECT_EQ(*rig.findEvent("warning"),
            (json{{"event", "warning"}, {"code", "window-hidden"}, {"message", "window 77 is hidden"}}));
  EXPECT_EQ(rig.session->state(), State::recording);

  rig.stream()->fail(CaptureError{"window 77 was closed", 3});
  ASSERT_TRUE(rig.runUntilExit());
  EXPECT_EQ(rig.exits, std::vector<int>{2});
  const auto errors = rig.eventsNamed("error");
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0]["code"], "capture-failed");
  EXPECT_EQ(errors[0]["message"], "capture stopped: window 77 was closed (3)");
}

}  // namespace
}  // namespace vireo
