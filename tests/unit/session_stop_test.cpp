// The stop flow on fake services, and the texts and event forms it writes.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "session/session_events.h"
#include "tests/unit/session_rig.h"

namespace vireo::test {
namespace {

// A file that can't be opened gives an empty string, not an exception, so a missing log shows up
// as a failed comparison in the calling test.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The text has the fewest digits that read back as the same double: 0.1 stays "0.1", while a third
// needs sixteen digits. Whole numbers get ".0" added, except in exponent form, where 1e21 becomes
// "1e+21".
TEST(SessionTexts, StartLineNumbersKeepAFractionalDigit) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {{0.0, "0.0"}, {1512.0, "1512.0"}, {0.1, "0.1"}, {-3.0, "-3.0"}, {1512.25, "1512.25"},
               {1.0 / 3, "0.3333333333333333"}, {1e21, "1e+21"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(shortestDecimalText(c.value), c.text);
  }
  Geometry g;
  g.rect = Rect{-1440, 0, 1512, 982};
  g.width = 3024;
  g.height = 1964;
  // The bitrate is cut down to whole millions and not rounded: 59999999 gives 59, not 60. The rect
  // is in display units and the size after the arrow in pixels, here twice as large: 1512 x 2 =
  // 3024 and 982 x 2 = 1964.
  EXPECT_EQ(startLogMessage(2, g, 60, "hevc", 59'999'999),
            "starting display 2 rect (-1440.0, 0.0, 1512.0, 982.0) \u2192 3024x1964 @60 hevc 59 Mbps");
}

TEST(SessionTexts, StoppedEventForms) {
  // The short form still carries the frame count, 7 here, although it names no file. The host can
  // tell from it that frames had come in before the file was lost.
  EXPECT_EQ(serializeJson(shortStoppedEvent("signal 2", 7)),
            R"({"event":"stopped","out":null,"cursorOut":null,"durationMs":0,"frames":7,"reason":"signal 2"})");

  StoppedFacts facts;
  facts.out = "/tmp/a b/out.mp4";
  facts.cursorOut = "/tmp/a b/c.json";
  // The fraction is there to test the rounding: 2000.04 is written as 2000, without a decimal
  // point.
  facts.durationMs = 2000.04;
  facts.width = 1920;
  facts.height = 1080;
  facts.frames = 120;
  facts.dropped = 3;
  facts.scale = 2;
  facts.cursorSamples = 9;
  facts.finishMs = 40;
  facts.reason = "stdin closed";
  facts.codec = "h264";
  JsonObject event = fullStoppedEvent(facts);
  // A new key goes to the end, since the object keeps the order in which keys are set. The full
  // form leaves "audioTracks" to be added after it.
  event.set("audioTracks", 1);
  EXPECT_EQ(serializeJson(event),
            R"({"event":"stopped","out":"/tmp/a b/out.mp4","cursorOut":"/tmp/a b/c.json","durationMs":2000,)"
            R"("width":1920,"height":1080,"frames":120,"dropped":3,"scale":2,"cursorSamples":9,"finishMs":40,)"
            R"("reason":"stdin closed","codec":"h264","mixed":false,"mixMs":0,"final":true,"audioTracks":1})");

  // After a fatal error and a mix: "error" before "audioTracks", finishMs includes mixMs.
  // A file left fragmented says so: "final" false.
  facts.cursorOut.reset();
  facts.cursorSamples = 0;
  // Setting this text is what adds the "error" key; the first form above has none. The reset
  // cursor path, by contrast, keeps its key and is written as null.
  facts.fatalMessage = "capture stopped: gone (1)";
  facts.isFinal = false;
  JsonObject mixed = fullStoppedEvent(facts);
  // Values that are already in the event are changed in place, so "mixed", "mixMs" and "finishMs"
  // keep their positions, and finishMs becomes 40 + 250 = 290. The track count and then the extra
  // keys are added at the end.
  completeStoppedEvent(mixed, true, 1, 250, JsonObject{{"limitedSamples", 12}});
  EXPECT_EQ(serializeJson(mixed),
            R"({"event":"stopped","out":"/tmp/a b/out.mp4","cursorOut":null,"durationMs":2000,)"
            R"("width":1920,"height":1080,"frames":120,"dropped":3,"scale":2,"cursorSamples":0,"finishMs":290,)"
            R"x("reason":"stdin closed","codec":"h264","mixed":true,"mixMs":250,"final":false,)x"
            R"x("error":"capture stopped: gone (1)",)x"
            R"("audioTracks":1,"limitedSamples":12})");
}

// A live recording with one frame, ready to stop. At 1 frame a second the
// file is one frame interval long (1000 ms) and the recorder adds no repeat.
void record(SessionRig& rig, json extra = json::object()) {
  extra["fps"] = 1;
  rig.start(extra);
  // A failed ASSERT leaves only this helper. The calling test is marked as failed but runs on, so
  // errors further down can be the result of a failure here.
  ASSERT_TRUE(rig.runUntil([&] { return rig.session->state() == State::recording; }));
  rig.deliverFrame();
  ASSERT_TRUE(rig.runUntilEvent("started"));
  // The output of the start is dropped, so the tests can count events from the stop onward and
  // index them from 0.
  rig.clearOutput();
}

TEST(SessionStop, FullStoppedEventWithAndWithoutTheCursorLog) {
  struct Case {
    const char* name;
    bool cursor;
    bool cursorTargetIsFolder;
  } cases[] = {
      {"no cursor log", false, false},
      {"cursor log written", true, false},
      {"cursor log cannot be written", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRig rig;
    const std::string cursorOut = rig.dir.file("logs/c.json");
    json extra = json::object();
    if (c.cursor) extra["cursorOut"] = cursorOut;
    // A folder at the log's own path lets the start succeed, because its parent "logs" can be made
    // as usual. The failure comes only when the log is written at the stop.
    if (c.cursorTargetIsFolder) std::filesystem::create_directories(cursorOut);
    record(rig, extra);
    if (c.cursor) {
      ASSERT_TRUE(rig.session->sampler() && rig.session->sampler()->running());
      // A whole tick before the stop (the second has begun, so the first
      // added its sample): on a loaded machine the timer may be late.
      ASSERT_TRUE(rig.runUntil([&] { return rig.pointer->locationCalls >= 2; }));
    }
    rig.send("stop");
    rig.send("stop");  // ignored while stopping
    // The state changes as soon as the command is handled, while the file is finished later. That
    // gap is why a second stop has to be ignored.
    EXPECT_EQ(rig.session->state(), State::stopping);
    ASSERT_TRUE(rig.runUntilExit());
    EXPECT_EQ(rig.exits, std::vector<int>{0});
    EXPECT_FALSE(rig.session->sampler() && rig.session->sampler()->running());

    const auto& events = rig.events();
    ASSERT_FALSE(events.empty());
    // A lost cursor log does not spoil the video: the error comes first and is not marked fatal,
    // "stopped" still follows in its full form, and the exit code stays 0.
    if (c.cursorTargetIsFolder) {
      ASSERT_EQ(events.size(), 2u);
      EXPECT_EQ(events[0]["code"], "cursor-failed");
      EXPECT_EQ(events[0]["message"].get<std::string>().rfind("could not write the cursor file: ", 0), 0u);
      EXPECT_FALSE(events[0].contains("fatal"));
    } else {
      ASSERT_EQ(events.size(), 1u);
    }
    json stopped = events.back();
    const bool written = c.cursor && !c.cursorTargetIsFolder;
    EXPECT_EQ(stopped["cursorOut"], written ? json(cursorOut) : json(nullptr));
    // The count describes the log on disk. When the log could not be written it is 0, although the
    // sampler did collect samples.
    EXPECT_EQ(stopped["cursorSamples"].get<int>() > 0, written);
    if (written) {
      const std::string log = readFile(cursorOut);
      EXPECT_EQ(log.rfind("{\"version\":1,", 0), 0u) << log;
    }
    EXPECT_GE(stopped["finishMs"].get<int>(), 0);
    // These three keys differ between the rows or from run to run. They have been checked above,
    // and without them a single expected text fits all rows.
    for (const char* key : {"cursorOut", "cursorSamples", "finishMs"}) stopped.erase(key);
    // The parsed object writes its keys in alphabetical order, so this compares the values only.
    // The order on the wire is fixed by the StoppedEventForms test.
    EXPECT_EQ(stopped.dump(),
              R"({"audioTracks":0,"codec":"h264","dropped":0,"durationMs":1000,"event":"stopped","final":true,"frames":1,)"
              R"("height":480,"mixMs":0,"mixed":false,"out":")" + rig.dir.file("out.mp4") +
                  R"(","reason":"stop","scale":1,"width":640})");
  }
}

// The stop itself is normal and only the last step of the writer fails. The reason in "stopped"
// then becomes "error" and the path null, but the one recorded frame is still counted. Exit code 3
// sets this apart from a fatal error during the recording, which gives 2.
TEST(SessionStop, FailedFinishEndsWithExit3AndTheFrameCount) {
  SessionRig rig;
  rig.media->state->finishSucceeds = false;
  rig.media->state->finishError = MediaError{"trailer lost", -28};
  record(rig);
  rig.session->handleStdinClosed();
  ASSERT_TRUE(rig.runUntilExit());
  EXPECT_EQ(rig.exits, std::vector<int>{3});
  ASSERT_EQ(rig.events().size(), 2u);
  const json& error = rig.events()[0];
  EXPECT_EQ(error["code"], "writer-failed");
  EXPECT_EQ(error["fatal"], true);
  EXPECT_EQ(error["message"].get<std::string>().rfind("could not finish the file: ", 0), 0u) << error;
  EXPECT_EQ(rig.events()[1], (json{{"event", "stopped"}, {"out", nullptr}, {"cursorOut", nullptr},
                                   {"durationMs", 0}, {"frames", 1}, {"reason", "error"}}));
}

TEST(SessionStop, FinishThatNeverEndsHitsTheWatchdog) {
  SessionTimings timings = SessionRig::withoutRepeats();
  timings.finishTimeout = 100ms;
  SessionRig rig(timings);
  record(rig);
  // Deferral is switched on only after the recording runs, so the start completes normally and
  // just the stop is left hanging.
  rig.stream()->deferCompletions = true;  // the stream never reports its stop
  rig.session->requestStop("signal 15");
  ASSERT_TRUE(rig.runUntilExit());
  EXPECT_EQ(rig.exits, std::vector<int>{4});
  // The watchdog's error is the last word: no "stopped" follows, because the state of the file is
  // not known. The "30 s" is fixed text and does not follow the 100 ms set above.
  ASSERT_EQ(rig.events().size(), 1u);
  EXPECT_EQ(rig.events()[0], (json{{"event", "error"}, {"message", "finishing the file took longer than 30 s"},
                                   {"code", "finish-timeout"}, {"fatal", true}}));
}

TEST(SessionStop, StreamStopErrorIsIgnoredAndNothingAfterTheCutIsRecorded) {
  SessionRig rig;
  record(rig);
  rig.stream()->stopError = CaptureError{"already gone", 4};
  rig.stream()->deferCompletions = true;
  rig.send("stop");
  // The stream still delivers before it reports its stop: past the cut time.
  rig.deliverFrame();
  // The wait leaves the late frame enough time to be written if the cut did not hold it back; the
  // frame count of 1 at the end shows that it was refused.
  rig.settle(50ms);
  rig.stream()->deferCompletions = false;
  rig.stream()->runPending();
  ASSERT_TRUE(rig.runUntilExit());
  EXPECT_EQ(rig.exits, std::vector<int>{0});
  ASSERT_EQ(rig.events().size(), 1u);
  EXPECT_EQ(rig.events()[0]["event"], "stopped");
  EXPECT_EQ(rig.events()[0]["frames"], 1);
}

TEST(SessionStop, StopWhilePausedEndsTheFileAtThePause) {
  SessionRig rig;
  // The helper above would force one frame a second, so this test starts the recording itself. At
  // 30 frames a second the still picture is repeated, which the frame count at the end relies on.
  rig.start({{"fps", 30}});
  ASSERT_TRUE(rig.runUntil([&] { return rig.session->state() == State::recording; }));
  rig.deliverFrame();
  ASSERT_TRUE(rig.runUntilEvent("started"));
  rig.settle(300ms);
  rig.send("pause");
  // The position is read without waiting, so "paused" has to be written by the time the command
  // returns.
  const double pausedAt = (*rig.findEvent("paused"))["videoMs"];
  rig.settle(400ms);
  rig.send("stop");
  ASSERT_TRUE(rig.runUntilExit());
  EXPECT_EQ(rig.exits, std::vector<int>{0});
  const json* stopped = rig.findEvent("stopped");
  ASSERT_TRUE(stopped);
  // The file ends at the pause, or one frame interval after a still-screen
  // repeat written just before it.
  EXPECT_GE((*stopped)["durationMs"].get<double>(), pausedAt - 0.11);
  // The 400 ms spent paused must not count. With a pause at 310 ms the file may last at most 310 +
  // 33.33 + 0.11 = 343.44 ms, whereas a file that ran on to the stop would last about 710 ms. The
  // 0.11 leaves room for rounding in both reported values.
  EXPECT_LE((*stopped)["durationMs"].get<double>(), pausedAt + 1000.0 / 30 + 0.11);
  // The still picture is repeated up to the pause.
  EXPECT_GE((*stopped)["frames"].get<int>(), 2);
}

TEST(SessionStop, FatalErrorWhileTheStreamStartsStopsItOnceItHasStarted) {
  SessionRig rig;
  // Deferral stays on for the whole test, so the results of the start and of the stop are released
  // one at a time, each by its own runPending call.
  rig.capture->configureStream = [](FakeCaptureStream& s) { s.deferCompletions = true; };
  rig.start();
  rig.stream()->fail(CaptureError{"server gone", 9});
  rig.settle(20ms);
  // The session counts as stopping from the moment of the failure, even though the stream can't be
  // stopped until its start has come back.
  EXPECT_EQ(rig.session->state(), State::stopping);
  EXPECT_EQ(rig.stream()->stopCalls, 0);  // not before the start has come back
  rig.stream()->runPending();             // the start completes
  rig.settle(20ms);
  EXPECT_EQ(rig.stream()->stopCalls, 1);
  // The capture source lets go of its stream as soon as the stop is requested, before the stop
  // completes. The rig can still reach the stream to release that last result.
  EXPECT_FALSE(rig.session->capture()->stream());
  rig.stream()->runPending();  // the stop completes
  ASSERT_TRUE(rig.runUntilExit());
  EXPECT_EQ(rig.exits, std::vector<int>{2});
  std::vector<std::string> seen;
  for (const auto& e : rig.events()) seen.push_back(e["event"].get<std::string>() + ":" + e.value("code", e.value("reason", "")));
  // No "no-frames" error after the fatal one.
  EXPECT_EQ(seen, (std::vector<std::string>{"error:capture-failed", "stopped:error"}));
}

}  // namespace
}  // namespace vireo::test
