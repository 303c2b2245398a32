// Starting a recording on fake services: the checks in order, the capture
// start and its failure, the first frame, warnings and fatal errors.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tests/unit/session_rig.h"

namespace vireo::test {
namespace {

// Each row breaks one service or argument, and the rows follow the order of the checks. A row can
// carry two faults to pin that order: the first has a relative path and a missing permission and
// must report the path, the second has a missing permission and a rect off the display and must
// report the permission. Moving a check in the session therefore shows up here as the wrong
// message or code.
TEST(SessionStart, EachFailedCheckReportsItsErrorAndLeavesTheSessionIdle) {
  struct Case {
    const char* name;
    std::function<void(SessionRig&)> setUp;
    json command;  // over {"out": <dir>/out.mp4}
    std::string message;
    std::string code;
  } cases[] = {
      // Validation comes first: it hides the permission failure.
      {"bad out", [](SessionRig& r) { r.system->captureAllowed = false; }, {{"out", "rel.mp4"}},
       "\"out\" must be an absolute path", "bad-args"},
      {"permission", [](SessionRig& r) { r.system->captureAllowed = false; }, {{"rect", {{"x", 9000}, {"y", 0}, {"width", 10}, {"height", 10}}}},
       "Screen Recording permission is not granted to the app that launched vireo", "permission"},
      {"display server does not answer", [](SessionRig& r) { r.displays->frozen = true; }, json::object(),
       "capture did not start: the display server does not answer", "capture-failed"},
      {"rect off the display", [](SessionRig&) {}, {{"rect", {{"x", 9000}, {"y", 0}, {"width", 10}, {"height", 10}}}},
       "rect does not overlap display 5", "bad-args"},
      {"writer cannot be created", [](SessionRig& r) { r.media->createFails = true; }, json::object(),
       "can't open the writer: can't create", "writer-failed"},
      {"writer does not begin",
       [](SessionRig& r) {
         // Creation works here and beginning to write fails, unlike the row before, where no
         // writer comes into being. Both end in the same "can't open the writer: " prefix and
         // code. The number -5 is not part of the reported text.
         r.media->state->startSucceeds = false;
         r.media->state->startError = MediaError{"disk on fire", -5};
       },
       json::object(), "can't open the writer: disk on fire", "writer-failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRig rig;
    c.setUp(rig);
    json command = c.command;
    // Only the rect rows point the output into a folder that does not exist yet, so it is in those
    // rows that the last check of the loop proves something: permission and geometry are checked
    // before any folder is made. The path needs the rig's own directory, so it can't stand in the
    // table.
    if (command.contains("rect")) command["out"] = rig.dir.file("sub/out.mp4");
    rig.start(command);
    // Waiting before the count gives a second, late event time to show up. The size check then
    // proves that one failure gives one event.
    rig.settle();
    ASSERT_EQ(rig.events().size(), 1u);
    // The whole object is compared, so an extra key such as "fatal" would fail the row. A refused
    // start is an ordinary error that leaves the process running, which the empty exit list
    // confirms.
    EXPECT_EQ(rig.events()[0], (json{{"event", "error"}, {"message", c.message}, {"code", c.code}}));
    EXPECT_EQ(rig.session->state(), State::idle);
    // All of these failures come before a stream is made, so there is nothing to stop or release
    // on the way back to idle.
    EXPECT_TRUE(rig.capture->streams.empty());
    EXPECT_TRUE(rig.exits.empty());
    // Nothing is created before the folders step.
    EXPECT_FALSE(std::filesystem::exists(rig.dir.file("sub")));
  }
}

TEST(SessionStart, FolderThatCannotBeCreatedFailsAndALaterStartWorks) {
  SessionRig rig;
  // The temporary stream is closed at the end of this statement, so a regular file named "file" is
  // on disk before the start. A path below a regular file can't be created whatever rights the
  // test runs with, which makes the failure dependable.
  std::ofstream(rig.dir.file("file")) << "x";
  rig.start({{"out", rig.dir.file("file/inner/out.mp4")}});
  rig.settle();
  ASSERT_EQ(rig.events().size(), 1u);
  const json& error = rig.events()[0];
  EXPECT_EQ(error["code"], "bad-args");
  // rfind with position 0 tests for a prefix. The rest of the message is the system's own text and
  // may differ between machines, so it is left unchecked.
  EXPECT_EQ(error["message"].get<std::string>().rfind("can't create output folders: ", 0), 0u) << error;
  EXPECT_EQ(rig.session->state(), State::idle);

  // The folders of the cursor log and the shapes are made too.
  rig.start({{"cursorOut", rig.dir.file("logs/c.json")}, {"cursorsDir", rig.dir.file("shapes/x")}});
  // There is no wait between the start and these checks: the folders exist and the state has
  // changed by the time start returns. Only the step to recording needs the rig to run on.
  EXPECT_EQ(rig.session->state(), State::starting);
  EXPECT_TRUE(std::filesystem::is_directory(rig.dir.file("logs")));
  EXPECT_TRUE(std::filesystem::is_directory(rig.dir.file("shapes/x")));
  ASSERT_TRUE(rig.runUntil([&] { return rig.session->state() == State::recording; }));
}

// The test follows one start through its stages: the log line at once, a refusal of a second
// start, the recording state with the window warning, and "started" only when a frame has come.
// The list of window ids holds a duplicate and two unknown ids, so one start covers both.
TEST(SessionStart, LiveStartLogsItsGeometryAndReportsStartedAfterTheFirstFrame) {
  SessionRig rig;
  rig.start({{"rect", {{"x", 10.5}, {"y", 20}, {"width", 300}, {"height", 200}}},
             {"fps", 30},
             {"excludeWindowIds", {43, 7, 43, 99}},
             {"debugShowCursor", true}});
  EXPECT_EQ(rig.session->state(), State::starting);
  ASSERT_EQ(rig.errLines().size(), 1u);
  // Whole numbers in the rect keep one decimal here (20 is written "20.0"), while the JSON event
  // further down writes the same value as 20. The bitrate is shown in millions: 8000000 becomes "8
  // Mbps".
  EXPECT_EQ(rig.errLines()[0], "vireo: starting display 5 rect (10.5, 20.0, 300.0, 200.0) \u2192 300x200 @30 h264 8 Mbps");

  // "busy" while starting.
  rig.start();
  ASSERT_EQ(rig.events().size(), 1u);
  EXPECT_EQ(rig.events()[0]["message"], "already starting");
  EXPECT_EQ(rig.events()[0]["code"], "busy");

  ASSERT_TRUE(rig.runUntil([&] { return rig.session->state() == State::recording; }));
  ASSERT_TRUE(rig.stream());
  // The refused second start must not reach the stream, so the count stays at one.
  EXPECT_EQ(rig.stream()->startCalls, 1);
  // Of the ids 43, 7, 43 and 99 only 43 is a known window. Its duplicate is dropped, so the filter
  // holds one entry, and 7 and 99 go into a single warning instead of failing the start.
  ASSERT_EQ(rig.stream()->filter.excludedWindows.size(), 1u);
  EXPECT_EQ(rig.stream()->filter.excludedWindows[0].windowId, 43u);
  ASSERT_EQ(rig.events().size(), 2u);
  EXPECT_EQ(rig.events()[1], (json{{"event", "warning"},
                                   {"code", "window-missing"},
                                   {"message", "windows not found, not excluded: 7,99"}}));
  // Recording begins when the capture reports that it runs, but the host hears "started" only
  // after a frame. The next block delivers that frame.
  EXPECT_FALSE(rig.findEvent("started"));

  // The two clock readings bracket the delivery, so the reported time must belong to this frame.
  // One millisecond of slack on each side keeps rounding to whole milliseconds from failing the
  // test.
  const int64_t before = unixMsNow();
  rig.deliverFrame();
  ASSERT_TRUE(rig.runUntilEvent("started"));
  const int64_t after = unixMsNow();
  const int64_t unixMs = (*rig.findEvent("started"))["unixMs"];
  EXPECT_GE(unixMs, before - 1);
  EXPECT_LE(unixMs, after + 1);
  // The raw line is compared, not the parsed object, because parsing would lose the order of the
  // keys and the way numbers are written, such as "scale":1 without a decimal point.
  EXPECT_EQ(rig.eventLines().back(),
            R"({"event":"started","unixMs":)" + std::to_string(unixMs) +
                R"(,"width":300,"height":200,"scale":1,"fps":30,"displayId":5,)"
                R"("rect":{"x":10.5,"y":20,"width":300,"height":200},"codec":"h264","bitrate":8000000,"cursorInVideo":true})");

  // The refusal has its own text once the recording runs, and it neither ends the recording nor
  // the process.
  rig.start();
  EXPECT_EQ(rig.events().back()["message"], "already recording");
  EXPECT_TRUE(rig.exits.empty());
}

// A desktop that shows the pointer only inside the picture: "started" says
// what the stream does, a warning after it says why the log stays empty, and
// the log is written without made-up samples.
TEST(SessionStart, ACaptureWithoutAReadablePointerSaysSoAfterStarted) {
  struct Case {
    const char* name;
    bool cursorLog;      // the start asks for a cursor log
    bool drawn;          // the stream draws the cursor in
  } cases[] = {
      {"log asked, cursor drawn in", true, true},
      {"log asked, cursor hidden", true, false},
      {"no log asked: no warning", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRig rig;
    // The hook runs on the stream that the start creates, so it has to be set before the start.
    // The text in the delivery is the reason that the warning repeats after its colon.
    rig.capture->configureStream = [&](FakeCaptureStream& s) {
      s.delivery = CursorDelivery{c.drawn, "the desktop does not tell"};
    };
    const std::string cursorOut = rig.dir.file("c.json");
    json extra = json::object();
    if (c.cursorLog) extra["cursorOut"] = cursorOut;
    rig.start(extra);
    ASSERT_TRUE(rig.runUntil([&] { return rig.session->state() == State::recording; }));
    rig.deliverFrame();
    ASSERT_TRUE(rig.runUntilEvent("started"));
    rig.settle();
    const auto& events = rig.events();
    // The order matters as well as the count: "started" is first and the warning second. Without a
    // cursor log nobody misses the samples, so "started" stands alone.
    ASSERT_EQ(events.size(), c.cursorLog ? 2u : 1u);
    // None of the rows passes debugShowCursor, so a true value here can only come from what the
    // stream says about itself.
    EXPECT_EQ(events[0]["cursorInVideo"], c.drawn);
    if (c.cursorLog) {
      EXPECT_EQ(events[1], (json{{"event", "warning"},
                                 {"code", "no-cursor-log"},
                                 {"message", "the cursor log stays empty: the desktop does not tell"}}));
    }
    rig.send("stop");
    ASSERT_TRUE(rig.runUntilExit());
    const json stopped = *rig.findEvent("stopped");
    // The log counts as written although it has no samples, so its path is still reported. A null
    // path means that no log was asked for.
    EXPECT_EQ(stopped["cursorOut"], c.cursorLog ? json(cursorOut) : json(nullptr));
    EXPECT_EQ(stopped["cursorSamples"], 0) << stopped;
    // The sampler must not ask for the pointer even once; a position read here would end up in the
    // log as a made-up sample.
    EXPECT_EQ(rig.pointer->locationCalls, 0);
  }
}

TEST(SessionStart, CaptureStartFailureDiscardsTheFileAndReturnsToIdle) {
  SessionRig rig;
  // The start error makes the stream report failure instead of running. By then the writer is
  // already open, so unlike the failures in the first test this one has a file to discard.
  rig.capture->configureStream = [](FakeCaptureStream& s) { s.startError = CaptureError{"no server", 3}; };
  rig.start();
  ASSERT_TRUE(rig.runUntilEvent("error"));
  EXPECT_EQ(rig.events()[0], (json{{"event", "error"}, {"message", "capture did not start: no server"},
                                   {"code", "capture-failed"}}));
  EXPECT_EQ(rig.session->state(), State::idle);
  EXPECT_FALSE(rig.session->recorder());
  // The writer is cancelled on the recording queue, after the session let go.
  auto cancels = [&] {
    // The counter is changed on the recording queue, so it is read under the lock. The lock is
    // released after each poll, which lets that queue get on with the cancel while the test waits.
    std::lock_guard<std::mutex> guard(rig.media->state->mutex);
    return rig.media->state->cancels;
  };
  ASSERT_TRUE(rig.runUntil([&] { return cancels() == 1; }));
  {
    std::lock_guard<std::mutex> guard(rig.media->state->mutex);
    // A finish would turn the useless file into a complete one. The failed start has to cancel the
    // writer and never finish it.
    EXPECT_EQ(rig.media->state->finishes, 0);
  }
  EXPECT_TRUE(rig.exits.empty());

  // The session takes a new start.
  rig.capture->configureStream = nullptr;
  // With the hook cleared, the new stream has no start error. Reaching the recording state shows
  // that nothing of the failed start blocks the session.
  rig.start();
  ASSERT_TRUE(rig.runUntil([&] { return rig.session->state() == State::recording; }));
}

TEST(SessionStart, StopDuringStartRunsWhenTheStartCompletes) {
  struct Case {
    const char* name;
    std::optional<CaptureError> startError;
    std::vector<std::string> events;
    int exitCode;
  } cases[] = {
      // Started without a frame: nothing was recorded.
      {"start succeeds", std::nullopt, {"error:no frames were captured", "stopped:stop"}, 1},
      {"start fails", CaptureError{"denied", 1}, {"error:capture did not start: denied", "stopped:stop"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRig rig;
    rig.capture->configureStream = [&](FakeCaptureStream& s) {
      // Deferring holds back the start's result until runPending, which keeps the session in the
      // starting state long enough for a stop to arrive.
      s.deferCompletions = true;
      s.startError = c.startError;
    };
    rig.start();
    rig.send("stop");
    // The second stop adds nothing: each row expects exactly one "stopped" at the end.
    rig.send("stop");
    rig.settle();
    // A stop can't be carried out while the start is open, so it is only noted. Nothing is
    // reported until the start's result is known, whichever way it goes.
    EXPECT_TRUE(rig.session->stopAfterStart());
    EXPECT_TRUE(rig.events().empty());
    EXPECT_EQ(rig.session->state(), State::starting);

    // Deferral is switched off before the pending result is released. Otherwise the stream's own
    // stop, which follows in the row that succeeds, would be held back too and the exit would not
    // come.
    rig.stream()->deferCompletions = false;
    rig.stream()->runPending();
    ASSERT_TRUE(rig.runUntilExit());
    std::vector<std::string> seen;
    for (const auto& e : rig.events()) {
      // Errors carry a message and "stopped" carries a reason, so the fallback gives one text for
      // both, such as "stopped:stop".
      seen.push_back(e["event"].get<std::string>() + ":" + e.value("message", e.value("reason", "")));
    }
    EXPECT_EQ(seen, c.events);
    EXPECT_EQ(rig.exits, std::vector<int>{c.exitCode});
  }
}

// A frame can be recorded before the capture's start result has come back.
// A stop in that window, asked for or forced by a fatal error, still gives
// the host "started" (once) before a "stopped" whose file holds the frame,
// and no "started" when the recording is thrown away.
TEST(SessionStart, AStopBeforeTheStartResultKeepsStartedBeforeStopped) {
  struct Case {
    const char* name;
    bool fatal;           // the stream fails instead of a "stop" command
    bool frameAfterStop;  // the frame, taken before the stop, reaches the session after it
    // This flag has opposite results. After a plain stop, a failed start throws the recording
    // away: "out" is null and the exit code is 1, although a frame was written. After a fatal
    // error the stop is already under way, so the late failure adds no second error, and the file
    // is kept with exit code 2.
    bool startFails;
    std::vector<std::string> events;
    int exitCode;
    bool fileKept;  // the stopped event names the file, with the frame in it
  } cases[] = {
      {"stop, then the start completes", false, false, false, {"started", "stopped:stop"}, 0, true},
      {"stop, then the start fails", false, false, true, {"error:capture-failed", "stopped:stop"}, 1, false},
      {"fatal error, then the start completes", true, false, false,
       {"error:capture-failed", "started", "stopped:error"}, 2, true},
      {"fatal error, the frame, then the start completes", true, true, false,
       {"error:capture-failed", "started", "stopped:error"}, 2, true},
      {"fatal error, then the start fails", true, false, true,
       {"error:capture-failed", "started", "stopped:error"}, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRig rig;
    rig.capture->configureStream = [&](FakeCaptureStream& s) {
      s.deferCompletions = true;
      if (c.startFails) s.startError = CaptureError{"denied", 1};
    };
    rig.start();
    ASSERT_EQ(rig.session->state(), State::starting);
    // The time is taken before any stop, so a frame delivered later with this stamp still lies
    // before the cut and belongs in the file.
    const double taken = hostTimeNow();
    auto frame = [&] {
      auto recorder = rig.session->recorder();
      rig.stream()->deliverVideo(
          VideoSample{recorder->writer()->pixelBufferPool()->createPixelBuffer(), taken, FrameStatus::complete});
      // The recording queue runs its blocks in order, so an empty synchronous block returns only
      // when the frame before it has been handled.
      recorder->queue().sync([] {});  // written, and its report is on the main queue
      rig.settle(20ms);
    };
    if (!c.frameAfterStop) frame();
    if (c.fatal) {
      rig.stream()->fail(CaptureError{"server gone", 9});
    } else {
      rig.send("stop");
    }
    // The session has to act on the stop or the failure before the late frame goes in; without
    // this wait the fourth row would test the same order as the third.
    rig.settle(20ms);
    if (c.frameAfterStop) frame();

    rig.stream()->deferCompletions = false;
    rig.stream()->runPending();  // the start's result
    ASSERT_TRUE(rig.runUntilExit());
    std::vector<std::string> seen;
    for (const auto& e : rig.events()) {
      const std::string name = e["event"];
      // Other events, such as warnings, are left out, so the lists fix only the order of errors,
      // "started" and "stopped".
      if (name == "error") seen.push_back(name + ":" + e["code"].get<std::string>());
      if (name == "started") seen.push_back(name);
      if (name == "stopped") seen.push_back(name + ":" + e["reason"].get<std::string>());
    }
    EXPECT_EQ(seen, c.events);
    EXPECT_EQ(rig.exits, std::vector<int>{c.exitCode});
    ASSERT_TRUE(rig.findEvent("stopped"));
    const json stopped = *rig.findEvent("stopped");
    EXPECT_EQ(stopped["out"].is_string(), c.fileKept) << stopped;
    // The frame, and a repeat of it up to the stop when the stop came later.
    if (c.fileKept) {
      EXPECT_GE(stopped["frames"].get<int64_t>(), 1) << stopped;
    }
  }
}

// The frame of a start that failed can reach the main queue after the
// failure; it does not count for the next recording.
TEST(SessionStart, AFailedStartsFrameDoesNotStartTheNextRecording) {
  SessionRig rig;
  rig.capture->configureStream = [](FakeCaptureStream& s) {
    s.deferCompletions = true;
    s.startError = CaptureError{"denied", 1};
  };
  rig.start();
  // The session drops its recorder when the start fails. This shared pointer keeps it alive, so
  // that the test can still wait on its queue and read its frame count.
  std::shared_ptr<Recorder> failed = rig.session->recorder();
  // The order of these two lines builds the case: the failure is queued first and the frame's
  // report second. Neither is handled until runUntil runs the main queue below, so the report
  // arrives at a session that is already idle.
  rig.stream()->runPending();  // the failure is on its way to the main queue
  rig.deliverFrame();          // and the frame's report follows it
  failed->queue().sync([] {});
  // Without this check the test could pass for the wrong reason, with no frame recorded and so no
  // late report to ignore.
  ASSERT_EQ(failed->frames(), 1);
  ASSERT_TRUE(rig.runUntil([&] { return rig.session->state() == State::idle; }));
  rig.settle(20ms);
  ASSERT_TRUE(rig.findEvent("error"));

  rig.capture->configureStream = nullptr;
  rig.start();
  ASSERT_TRUE(rig.runUntil([&] { return rig.session->state() == State::recording; }));
  rig.settle();
  // A report that was credited to the wrong recording would show here, since the new stream has
  // not delivered anything.
  EXPECT_FALSE(rig.findEvent("started")) << "no frame of this recording has come";
  const int64_t before = unixMsNow();
  rig.deliverFrame();
  ASSERT_TRUE(rig.runUntilEvent("started"));
  // The time must come from the new frame. A start time remembered from the failed recording would
  // lie before the reading taken above.
  EXPECT_GE((*rig.findEvent("started"))["unixMs"].get<int64_t>(), before - 1);
}

TEST(SessionStart, NoFramesWarningOnlyWhileRecordingWithoutFrames) {
  struct Case {
    const char* name;
    bool pauseWhileStarting;
    bool frame;
    bool warned;
  } cases[] = {
      {"no frame", false, false, true},
      {"a frame arrived", false, true, false},
      // Paused during start: the session comes up paused and stays quiet.
      {"paused", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionTimings timings = SessionRig::withoutRepeats();
    // The short delay makes the check quick. The wait of 300 ms below is three times as long, so a
    // missing warning really means that none was sent, and a repeated one would be counted.
    timings.noFramesDelay = 100ms;
    SessionRig rig(timings);
    rig.capture->configureStream = [](FakeCaptureStream& s) { s.deferCompletions = true; };
    rig.start();
    // The pause is accepted while the start is still open but doesn't change the state yet. It
    // takes effect when the start completes, and the session then goes to paused instead of
    // recording.
    if (c.pauseWhileStarting) rig.send("pause");
    EXPECT_EQ(rig.session->state(), State::starting);
    rig.stream()->deferCompletions = false;
    rig.stream()->runPending();
    ASSERT_TRUE(rig.runUntil([&] { return rig.session->state() != State::starting; }));
    EXPECT_EQ(rig.session->state(), c.pauseWhileStarting ? State::paused : State::recording);
    if (c.frame) {
      rig.deliverFrame();
      ASSERT_TRUE(rig.runUntilEvent("started"));
    }
    rig.settle(300ms);
    const auto warnings = rig.eventsNamed("warning");
    if (c.warned) {
      ASSERT_EQ(warnings.size(), 1u);
      // The "5 s" is fixed text and does not follow the delay set above.
      EXPECT_EQ(warnings[0], (json{{"event", "warning"}, {"code", "no-frames-yet"},
                                   {"message", "no frame from the display after 5 s"}}));
    } else {
      EXPECT_TRUE(warnings.empty());
    }
  }
}

TEST(SessionStart, FatalErrorIsReportedOnceAndStopsWithExitCode2) {
  SessionRig rig;
  // With one frame delivered and no repeat added, the frame count in "stopped" can be checked
  // exactly.
  rig.start({{"fps", 1}});  // no repeated last frame at the stop
  ASSERT_TRUE(rig.runUntil([&] { return rig.session->state() == State::recording; }));
  rig.deliverFrame();
  ASSERT_TRUE(rig.runUntilEvent("started"));
  rig.stream()->fail(CaptureError{"display gone", 7});
  // The session is already stopping when the second failure comes. It must not add an error,
  // replace the text of the first or stop the stream again.
  rig.stream()->fail(CaptureError{"again", 8});
  ASSERT_TRUE(rig.runUntilExit());
  const auto errors = rig.eventsNamed("error");
  ASSERT_EQ(errors.size(), 1u);
  // A failure during the recording puts the error's number behind the text, "display gone (7)",
  // and marks the event as fatal. The failed start in the tests above has neither.
  EXPECT_EQ(errors[0], (json{{"event", "error"}, {"message", "capture stopped: display gone (7)"},
                             {"code", "capture-failed"}, {"fatal", true}}));
  const json* stopped = rig.findEvent("stopped");
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)["reason"], "error");
  EXPECT_EQ((*stopped)["error"], "capture stopped: display gone (7)");
  EXPECT_EQ((*stopped)["frames"], 1);
  EXPECT_EQ(rig.exits, std::vector<int>{2});
  EXPECT_EQ(rig.stream()->stopCalls, 1);
}

TEST(SessionStart, WriterFailureWithoutFramesEndsWithExit2AndNoNoFramesError) {
  SessionRig rig;
  rig.start();
  ASSERT_TRUE(rig.runUntil([&] { return rig.session->state() == State::recording; }));
  // The failure is handed to the session directly, so no frame or broken writer is needed to get
  // there.
  rig.session->handleFatal("video write failed: refused (-5)", "writer-failed");
  ASSERT_TRUE(rig.runUntilExit());
  std::vector<std::string> names;
  for (const auto& e : rig.events()) names.push_back(e["event"]);
  // A plain stop without frames reports "no frames were captured" first. After a fatal error that
  // would only hide the real cause, so it is left out.
  EXPECT_EQ(names, (std::vector<std::string>{"error", "stopped"}));
  EXPECT_EQ(rig.events()[0]["fatal"], true);
  // With no file to describe, "stopped" takes its short form: null paths, a duration of zero and
  // no size or codec. The error text is not repeated in it either.
  EXPECT_EQ(rig.events()[1], (json{{"event", "stopped"}, {"out", nullptr}, {"cursorOut", nullptr},
                                   {"durationMs", 0}, {"frames", 0}, {"reason", "error"}}));
  EXPECT_EQ(rig.exits, std::vector<int>{2});
}

// Pattern mode makes its own frames: "started" arrives although the test delivers none. Permission
// is denied on purpose, and the call count shows that the session does not even ask.
TEST(SessionStart, PatternModeNeedsNoPermissionAndHasNoStreamToExclude) {
  SessionRig rig;
  rig.system->captureAllowed = false;
  rig.start({{"debugSource", "pattern"}, {"fps", 30}});
  EXPECT_EQ(rig.system->captureAllowedCalls, 0);
  EXPECT_EQ(rig.session->state(), State::starting);
  ASSERT_TRUE(rig.runUntilEvent("started"));
  EXPECT_EQ(rig.session->state(), State::recording);
  // The capture source exists but never started.
  EXPECT_TRUE(rig.session->capture());
  EXPECT_TRUE(rig.capture->streams.empty());
  rig.send(json{{"cmd", "exclude"}, {"windowIds", {42}}});
  // Excluding windows needs a running stream. The refusal is not fatal, so the recording goes on
  // and the later stop still ends with exit code 0.
  EXPECT_EQ(rig.events().back(), (json{{"event", "error"}, {"message", "exclude failed: not capturing"},
                                       {"code", "capture-failed"}}));
  rig.send("stop");
  ASSERT_TRUE(rig.runUntilExit());
  EXPECT_EQ(rig.exits, std::vector<int>{0});
  const json* stopped = rig.findEvent("stopped");
  ASSERT_TRUE(stopped);
  // The pattern runs on real time, so the number of frames varies from run to run and only a lower
  // bound can be checked.
  EXPECT_GT((*stopped)["frames"].get<int>(), 0);
  EXPECT_EQ((*stopped)["reason"], "stop");
}

}  // namespace
}  // namespace vireo::test
