// Pause, resume, status and exclude in every state, and the exclude flow
// over the capture service.
#include "tests/unit/session_rig.h"

namespace vireo::test {
namespace {

// Brings a fresh rig's session into `state`.
void enter(SessionRig& rig, State state) {
  // A new rig's session is idle already, so there is nothing to drive and no output to clear.
  if (state == State::idle) return;
  // The stop of the stream never completes, so `stopping` lasts.
  rig.capture->configureStream = [](FakeCaptureStream& s) { s.deferCompletions = true; };
  // With completions deferred, the stream's start stays pending and the session can't get past
  // `starting`. That is why the fake is configured before the start command goes out.
  rig.start();
  if (state == State::starting) return;
  // Lifting the deferral before running the held completion lets the session go on to `recording`,
  // and calls made on the stream after it complete without being held, which a paused session
  // needs.
  rig.stream()->deferCompletions = false;
  rig.stream()->runPending();
  ASSERT_TRUE(rig.runUntil([&] { return rig.session->state() == State::recording; }));
  if (state == State::paused) rig.send("pause");
  // Deferring again before the stop command holds back the stop's completion. In the other order
  // the stop could complete and the session would leave `stopping`.
  if (state == State::stopping) {
    rig.stream()->deferCompletions = true;
    rig.send("stop");
  }
  rig.settle(10ms);
  // A failed ASSERT returns from this helper only, not from the test that called it, so callers
  // check HasFatalFailure() before they go on.
  ASSERT_EQ(rig.session->state(), state);
  // Drops the lines written on the way, such as the "paused" answer, so that the caller sees only
  // the answers to its own commands.
  rig.clearOutput();
}

// Runs each row on its own rig: bring the session into the state, send one command, then compare
// the single answer and the state after it. An error row leaves the state as it was, and so does a
// pause while starting.
TEST(SessionCommands, EachCommandFollowsTheStateRules) {
  struct Case {
    State state;
    std::string cmd;
    std::string answer;  // the event name, or "error:" + code + ":" + message
    State after;
  } cases[] = {
      {State::idle, "pause", "error:not-recording:not recording", State::idle},
      {State::idle, "resume", "error:not-paused:not paused", State::idle},
      {State::idle, "exclude", "error:not-recording:not recording", State::idle},
      // Pause while starting acts on the timeline only.
      {State::starting, "pause", "paused", State::starting},
      {State::starting, "resume", "error:not-paused:not paused", State::starting},
      {State::starting, "exclude", "error:not-recording:not recording", State::starting},
      {State::recording, "pause", "paused", State::paused},
      {State::recording, "resume", "error:not-paused:not paused", State::recording},
      {State::recording, "exclude", "excluded", State::recording},
      {State::paused, "pause", "error:not-recording:not recording", State::paused},
      {State::paused, "resume", "resumed", State::recording},
      {State::paused, "exclude", "excluded", State::paused},
      {State::stopping, "pause", "error:not-recording:not recording", State::stopping},
      {State::stopping, "resume", "error:not-paused:not paused", State::stopping},
      {State::stopping, "exclude", "error:not-recording:not recording", State::stopping},
      {State::stopping, "start", "error:busy:already stopping", State::stopping},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(stateText(c.state)) + " " + c.cmd);
    SessionRig rig;
    enter(rig, c.state);
    if (HasFatalFailure()) return;
    // A start needs its "out" path, which rig.start() adds. The other commands share one shape, so
    // pause and resume carry a windowIds key too and must answer as if it weren't there.
    if (c.cmd == "start") {
      rig.start();
    } else {
      rig.send(json{{"cmd", c.cmd}, {"windowIds", {42}}});
    }
    rig.settle(10ms);
    // Exactly one event per command: a missing answer fails here, and so does a second one that
    // arrives while the queue runs for 10 ms.
    ASSERT_EQ(rig.events().size(), 1u);
    const json& e = rig.events()[0];
    std::string answer = e["event"];
    // Folds an error into the table's form: code "busy" with message "already stopping" becomes
    // "error:busy:already stopping". Other events are compared by name alone.
    if (answer == "error") answer += ":" + e["code"].get<std::string>() + ":" + e["message"].get<std::string>();
    EXPECT_EQ(answer, c.answer) << e;
    EXPECT_EQ(rig.session->state(), c.after);
    // A refused command must not end the process; the rig would have recorded the exit code here.
    EXPECT_TRUE(rig.exits.empty());
  }
}

// Compares the full key set, so an extra key fails as well as a missing one. An idle session
// reports three keys; from `starting` on, the size, the scale, the counters and the duration are
// there too, even before a frame has arrived.
TEST(SessionCommands, StatusCarriesWhatTheStateHas) {
  struct Case {
    State state;
    std::vector<std::string> keys;
  } cases[] = {
      {State::idle, {"event", "state", "version"}},
      {State::starting,
       {"event", "state", "version", "width", "height", "scale", "frames", "dropped", "durationMs"}},
      {State::paused, {"event", "state", "version", "width", "height", "scale", "frames", "dropped", "durationMs"}},
      {State::stopping,
       {"event", "state", "version", "width", "height", "scale", "frames", "dropped", "durationMs"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(stateText(c.state));
    SessionRig rig;
    enter(rig, c.state);
    if (HasFatalFailure()) return;
    // No settle follows: the rig passes the line straight to the session, and the answer has to be
    // in the pipe by the time send() returns.
    rig.send("status");
    ASSERT_EQ(rig.events().size(), 1u);
    const json& status = rig.events()[0];
    std::vector<std::string> keys;
    for (const auto& [key, value] : status.items()) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    std::vector<std::string> expected = c.keys;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(status["state"], stateText(c.state));
    EXPECT_EQ(status["version"], "1.0.0");
    // Idle has no size to check. In the other states it is the rig's display, 640 by 480 at scale
    // 1.
    if (status.contains("width")) {
      EXPECT_EQ(status["width"], 640);
      EXPECT_EQ(status["height"], 480);
    }
  }
}

// Sets two clocks against each other: the video position, which stops at the pause, and unixMs,
// which runs on. The waits of 100 ms before and after the pause give the lower bounds below.
TEST(SessionCommands, PauseAndResumeFreezeTheVideoPositionAndCountFrames) {
  SessionRig rig;
  rig.start();
  ASSERT_TRUE(rig.runUntil([&] { return rig.session->state() == State::recording; }));
  // The session reaches `recording` without a frame, but "started" is awaited only after this one.
  // It is also the one frame the status must count.
  rig.deliverFrame();
  ASSERT_TRUE(rig.runUntilEvent("started"));
  rig.settle(100ms);
  rig.send("pause");
  rig.settle(100ms);
  rig.send("status");
  rig.send("resume");
  // Copies, because findEvent() points into the rig's vector, which can move its elements when
  // later output is read.
  const json paused = *rig.findEvent("paused");
  const json status = *rig.findEvent("status");
  const json resumed = *rig.findEvent("resumed");
  const double videoMs = paused["videoMs"];
  EXPECT_GE(videoMs, 100);
  // The lower bound is the wait before the pause; the upper one leaves a slow machine plenty of
  // room.
  EXPECT_LT(videoMs, 1000);
  // The position stands still while paused.
  EXPECT_EQ(status["durationMs"], paused["videoMs"]);
  EXPECT_EQ(resumed["videoMs"], paused["videoMs"]);
  EXPECT_EQ(status["frames"], 1);
  EXPECT_EQ(status["dropped"], 0);
  // The wall clock goes on through the pause, so the two events lie at least the second wait
  // apart.
  EXPECT_GE(resumed["unixMs"].get<int64_t>() - paused["unixMs"].get<int64_t>(), 100);
}

// The answer and the filter differ on purpose. For [44, 9, 42, "x"] the answer repeats the numeric
// ids in command order, 44, 9, 42, while the filter holds just the windows that exist, in the
// order of the listing: 42, 44.
TEST(SessionCommands, ExcludeReplacesTheFilterOrReportsTheFailure) {
  struct Case {
    const char* name;
    std::function<void(SessionRig&)> setUp;
    json windowIds;
    json answer;
    std::vector<uint32_t> excluded;  // the filter applied, when one was
  } cases[] = {
      {"found and missing, in command order", [](SessionRig&) {}, {44, 9, 42, "x"},
       {{"event", "excluded"}, {"windowIds", {44, 9, 42}}}, {42, 44}},
      {"empty list excludes nothing", [](SessionRig&) {}, json::array(),
       {{"event", "excluded"}, {"windowIds", json::array()}}, {}},
      {"listing fails",
       [](SessionRig& r) {
         r.capture->content.reset();
         r.capture->contentError = CaptureError{"server busy", 2};
       },
       {42}, {{"event", "error"}, {"message", "exclude failed: server busy"}, {"code", "capture-failed"}}, {}},
      {"listing gives nothing", [](SessionRig& r) { r.capture->content.reset(); }, {42},
       {{"event", "error"}, {"message", "exclude failed: can't list windows"}, {"code", "capture-failed"}}, {}},
      {"update fails", [](SessionRig& r) { r.stream()->updateError = CaptureError{"denied", 1}; }, {42},
       {{"event", "error"}, {"message", "exclude failed: denied"}, {"code", "capture-failed"}}, {42}},
      // A system that cannot leave windows out says why, whatever the ids...
      {"no exclusion on this system", [](SessionRig& r) { r.capture->exclusionUnavailable = "not here"; }, {42, 7},
       {{"event", "error"}, {"message", "exclude failed: not here"}, {"code", "capture-failed"}}, {}},
      // ...but leaving nothing out it can do.
      {"no exclusion, empty list", [](SessionRig& r) { r.capture->exclusionUnavailable = "not here"; },
       json::array(), {{"event", "excluded"}, {"windowIds", json::array()}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRig rig;
    // Starts with window 43 left out, an id no row asks for, so a replaced filter can be told from
    // one that was merely added to.
    rig.start({{"excludeWindowIds", {43}}});
    ASSERT_TRUE(rig.runUntil([&] { return rig.session->state() == State::recording; }));
    rig.clearOutput();
    // Runs after the recording has begun: the start still meets working services, and stream() has
    // a stream on which to set an error.
    c.setUp(rig);
    rig.send(json{{"cmd", "exclude"}, {"windowIds", c.windowIds}});
    rig.settle(10ms);
    ASSERT_EQ(rig.events().size(), 1u);
    EXPECT_EQ(rig.events()[0], c.answer);
    const auto& updates = rig.stream()->updates;
    // The fake records an update even when it then reports an error, so the "denied" row also
    // finds one entry, with window 42.
    if (c.answer["event"] == "excluded" || rig.stream()->updateError) {
      ASSERT_EQ(updates.size(), 1u);
      EXPECT_EQ(updates[0].display.displayId, SessionRig::kDisplay);
      std::vector<uint32_t> ids;
      for (const auto& w : updates[0].excludedWindows) ids.push_back(w.windowId);
      EXPECT_EQ(ids, c.excluded);
    } else {
      // When the listing fails or exclusion is unavailable, the command ends before it reaches the
      // stream.
      EXPECT_TRUE(updates.empty());
    }
    // A failed update leaves the start's filter in force.
    if (rig.stream()->updateError) {
      ASSERT_EQ(rig.stream()->filter.excludedWindows.size(), 1u);
      EXPECT_EQ(rig.stream()->filter.excludedWindows[0].windowId, 43u);
    }
  }
}

}  // namespace
}  // namespace vireo::test
