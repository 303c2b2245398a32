// Recording one window on fake services: the window is looked up before
// anything is made, sizes the video, and its stream's news reach the host.
#include <filesystem>
#include <fstream>

#include "tests/unit/session_rig.h"

namespace vireo::test {
namespace {

// Drives a session on fake capture, display and media services to check how it records one window,
// named by id or picked in the desktop's dialog. Commands go in through the rig, and the tests
// read back the events, exit codes, session state and the streams and video inputs the fakes
// noted. What a fake should answer is set before the start command; frames, window changes and
// failures are then fed in by hand. Waiting helpers run the session between steps, so the order of
// sends, answers and waits is part of what is tested.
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
    // A new rig for each case keeps events and files of one case out of the next.
    SessionRig rig;
    json command = c.command;
    // The parent directory "sub" is part of the check: if it is absent afterwards, not even the
    // folder for the output was made.
    command["out"] = rig.dir.file("sub/out.mp4");
    rig.start(command);
    rig.settle();
    // Exactly one event, so a refused start gives its error and nothing else; the assert also
    // guards the index below.
    ASSERT_EQ(rig.events().size(), 1u);
    EXPECT_EQ(rig.events()[0], (json{{"event", "error"}, {"message", c.message}, {"code", c.code}}));
    EXPECT_EQ(rig.session->state(), State::idle);
    EXPECT_TRUE(rig.capture->streams.empty());
    EXPECT_FALSE(std::filesystem::exists(rig.dir.file("sub")));
  }
}

// Follows one recording from lookup to failure on a single rig, so later steps depend on the state
// left by earlier ones: the stream must be running before its frame, its delegate or its failure
// can be used.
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
  // No crop is set: the stream is aimed by window id, and the window's place on the desktop is
  // only reported in "started".
  EXPECT_FALSE(rig.stream()->configuration.sourceRect);
  EXPECT_TRUE(rig.stream()->filter.excludedWindows.empty());

  // The session is already in the recording state, yet "started" is awaited only after a first
  // frame has been delivered.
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

  // Drops the earlier events so that the count of one below covers only the reply to "exclude".
  rig.clearOutput();
  rig.send(json{{"cmd", "exclude"}, {"windowIds", {42}}});
  ASSERT_EQ(rig.events().size(), 1u);
  EXPECT_EQ(rig.events()[0], (json{{"event", "error"},
                                   {"message", "exclude failed: windows can't be left out of a window recording"},
                                   {"code", "capture-failed"}}));
  // The refusal comes before the stream is touched: no update reached it.
  EXPECT_TRUE(rig.stream()->updates.empty());

  rig.clearOutput();
  // The stream holds its delegate weakly, so it must be locked, and the assert shows that the
  // receiver is still alive.
  auto delegate = rig.stream()->delegate.lock();
  ASSERT_TRUE(delegate);
  delegate->didWarn("window-hidden", "window 77 is hidden");
  ASSERT_TRUE(rig.runUntilEvent("warning"));
  EXPECT_EQ(*rig.findEvent("warning"),
            (json{{"event", "warning"}, {"code", "window-hidden"}, {"message", "window 77 is hidden"}}));
  // A warning is passed on without ending the recording, unlike the failure that follows.
  EXPECT_EQ(rig.session->state(), State::recording);

  // The number 3 ends up in brackets after the message, and the process exit code is 2, against 0
  // for a normal stop.
  rig.stream()->fail(CaptureError{"window 77 was closed", 3});
  ASSERT_TRUE(rig.runUntilExit());
  EXPECT_EQ(rig.exits, std::vector<int>{2});
  const auto errors = rig.eventsNamed("error");
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0]["code"], "capture-failed");
  EXPECT_EQ(errors[0]["message"], "capture stopped: window 77 was closed (3)");
}

// Where the desktop's dialog chooses the window, its size is known only from
// the dialog's answer: nothing is made before it, and the video takes it.
TEST(SessionWindow, APickedWindowSizesTheVideoOnceTheDialogAnswers) {
  SessionRig rig;
  rig.displays->displays[0].screen->backingScale = 2.0;
  // The half point makes the rounding visible: 300.5 points at scale 2 are 601 pixels, which
  // become 602 for the video. The first test sets no picked window and gets "no dialog here".
  rig.capture->picked = WindowTarget{31, Rect{0, 0, 300.5, 200}};
  rig.start({{"window", "pick"}, {"cursorOut", rig.dir.file("cursor.json")}});
  rig.settle();
  // The dialog is open: the session is starting, with no stream and no writer.
  ASSERT_TRUE(rig.capture->pickOptions);
  EXPECT_EQ(rig.capture->pickOptions->pixelsPerPoint, 2.0);
  EXPECT_EQ(rig.session->state(), State::starting);
  EXPECT_TRUE(rig.capture->streams.empty());
  EXPECT_TRUE(rig.media->state->videoInputs.empty());
  rig.send("status");
  ASSERT_TRUE(rig.runUntilEvent("status"));
  EXPECT_EQ(rig.findEvent("status")->value("state", ""), "starting");
  // The width is left out of "status" until the answer makes it known.
  EXPECT_FALSE(rig.findEvent("status")->contains("width"));
  // Starting already counts as busy, so a second start can't replace the one waiting for the
  // dialog.
  rig.send(json{{"cmd", "start"}, {"out", rig.dir.file("other.mp4")}});
  EXPECT_EQ(rig.eventsNamed("error").back()["code"], "busy");

  rig.capture->answerPick();
  ASSERT_TRUE(rig.runUntil([&] { return rig.session->state() == State::recording; }));
  ASSERT_TRUE(rig.stream());
  EXPECT_EQ(rig.stream()->configuration.windowId, 31u);
  EXPECT_EQ(rig.stream()->configuration.width, 602);  // 601 pixels, made even
  EXPECT_EQ(rig.stream()->configuration.height, 400);
  ASSERT_EQ(rig.media->state->videoInputs.size(), 1u);
  EXPECT_EQ(rig.media->state->videoInputs[0].width, 602);

  rig.deliverFrame();
  ASSERT_TRUE(rig.runUntilEvent("started"));
  // The rect stays in points, fraction included; only the video size is scaled and made even.
  EXPECT_EQ((*rig.findEvent("started"))["rect"], (json{{"x", 0}, {"y", 0}, {"width", 300.5}, {"height", 200}}));
  rig.stream()->frameOfWindow = Rect{0, 0, 320, 200};
  rig.send("status");
  // The output was not cleared, so the "status" from the open dialog is still first and the new
  // one has index 1. Its width is 320 points times 2, so 640.
  ASSERT_TRUE(rig.runUntil([&] { return rig.eventsNamed("status").size() == 2; }));
  EXPECT_EQ(rig.eventsNamed("status")[1]["window"], (json{{"id", 31}, {"width", 640}, {"height", 400}}));
  EXPECT_FALSE(rig.capture->pick->cancelled);

  rig.send("stop");
  ASSERT_TRUE(rig.runUntilExit());
  EXPECT_EQ(rig.exits, std::vector<int>{0});
  // The cursor log's screen is the window, from 0, 0.
  std::ifstream log(rig.dir.file("cursor.json"));
  const json cursor = json::parse(log);
  EXPECT_EQ(cursor["screen"]["rect"], (json{{"x", 0}, {"y", 0}, {"width", 300.5}, {"height", 200}}));
}

// Runs the ways a pick can fail through one body: the fakes are primed, the dialog is opened,
// perhaps stopped, then answered.
TEST(SessionWindow, APickThatEndsWithoutAWindowLeavesNoFile) {
  struct Case {
    const char* name;
    bool stopFirst;  // the host stops while the dialog is open
    // The third value of a CaptureError decides the code: with true the host sees "permission",
    // without it "capture-failed".
    std::optional<CaptureError> dialogError;
    std::optional<json> error;  // the error event, if any
    // Empty means the session goes back to idle and the process stays up, ready for another start.
    std::optional<int> exit;
    bool writerFails = false;
  } cases[] = {
      {"stopped while the dialog is open", true, std::nullopt,
       json{{"event", "error"},
            {"message", "capture did not start: stopped while the desktop was asked for the window"},
            {"code", "capture-failed"}},
       1},
      {"cancelled in the dialog", false, CaptureError{"the request was cancelled", 6, true},
       json{{"event", "error"}, {"message", "capture did not start: the request was cancelled"}, {"code", "permission"}},
       std::nullopt},
      {"the portal failed", false, CaptureError{"the portal failed to start", 7},
       json{{"event", "error"}, {"message", "capture did not start: the portal failed to start"},
            {"code", "capture-failed"}},
       std::nullopt},
      {"a window chosen, but no writer", false, std::nullopt,
       json{{"event", "error"}, {"message", "can't open the writer: can't create"}, {"code", "writer-failed"}},
       std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRig rig;
    rig.capture->picked = WindowTarget{31, Rect{0, 0, 300, 200}};
    rig.capture->pickError = c.dialogError;
    rig.media->createFails = c.writerFails;
    rig.start({{"window", "pick"}});
    rig.settle();
    if (c.stopFirst) {
      rig.send("stop");
      rig.settle();
      EXPECT_TRUE(rig.capture->pick->cancelled);
      EXPECT_TRUE(rig.exits.empty());  // the dialog's answer comes first
    }
    rig.capture->answerPick();
    if (c.exit) {
      ASSERT_TRUE(rig.runUntilExit());
      EXPECT_EQ(rig.exits, std::vector<int>{*c.exit});
      EXPECT_TRUE(rig.findEvent("stopped"));
    } else {
      ASSERT_TRUE(rig.runUntil([&] { return rig.session->state() == State::idle; }));
      EXPECT_TRUE(rig.exits.empty());
    }
    // Guards the dereference below, as the field is optional.
    ASSERT_TRUE(c.error);
    ASSERT_FALSE(rig.eventsNamed("error").empty());
    EXPECT_EQ(rig.eventsNamed("error")[0], *c.error);
    EXPECT_FALSE(rig.findEvent("started"));
    EXPECT_TRUE(rig.capture->streams.empty());
    // Holds for the failed writer too, where a window was chosen but no video input came to be.
    EXPECT_TRUE(rig.media->state->videoInputs.empty());
  }
}

// The dialog answered just as the host stopped: the chosen window is let go
// without a file.
TEST(SessionWindow, AStopThatMeetsTheDialogsAnswerMakesNoFile) {
  SessionRig rig;
  rig.capture->picked = WindowTarget{31, Rect{0, 0, 300, 200}};
  rig.start({{"window", "pick"}});
  rig.settle();
  rig.capture->answerPick();  // posted to the main queue, not yet handled
  // The stop overtakes the queued answer, so no cancelled pick is reported: exit code 1 comes with
  // "stopped" but without an error event, unlike a stop made before the answer.
  rig.send("stop");
  ASSERT_TRUE(rig.runUntilExit());
  EXPECT_EQ(rig.exits, std::vector<int>{1});
  EXPECT_TRUE(rig.eventsNamed("error").empty());
  EXPECT_FALSE(rig.findEvent("started"));
  EXPECT_TRUE(rig.findEvent("stopped"));
  EXPECT_TRUE(rig.capture->streams.empty());
  EXPECT_TRUE(rig.media->state->videoInputs.empty());
}

}  // namespace
}  // namespace vireo
