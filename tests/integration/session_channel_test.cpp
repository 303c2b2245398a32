// Session mode of the real binary while idle: malformed and unknown commands,
// status, stop, the end of standard input and signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/utsname.h>

#include <cstdio>
#include <string>

#include "tests/support/process.h"
#include "tests/support/xvfb.h"

namespace vireo::test {
namespace {

using namespace std::chrono_literals;

// The ready line names the version and the running kernel's release (its
// first three numbers, as uname gives them).
std::string readyLine() {
  utsname name{};
  EXPECT_EQ(uname(&name), 0);
  // Starting at 0 matters because sscanf leaves a number it can't find untouched: a release of
  // "6.8.0-45-generic" gives 6.8.0, and "6.1-custom" gives 6.1.0.
  int major = 0, minor = 0, patch = 0;
  std::sscanf(name.release, "%d.%d.%d", &major, &minor, &patch);
  return "vireo: session ready (v1.0.0, Linux " + std::to_string(major) + "." + std::to_string(minor) + "." +
         std::to_string(patch) + ")";
}

// All cases go through one session in a single input, so each line also shows that the ones before
// it didn't end the session. The events on stdout and the diagnostics on stderr are then walked in
// step with the table.
TEST(SessionChannel, EachMalformedLineGetsOneErrorAndItsDiagnostic) {
  XvfbServer x;
  // Longer than the 200 characters an error message quotes, so the expected text is cut.
  const std::string longLine(500, 'z');
  struct Case {
    std::string line;
    std::string message;  // empty: the line is ignored
    std::string code;
  } cases[] = {
      {"", "", ""},
      {"   \t ", "", ""},
      {"[{\"cmd\":\"stop\"}]", "not a JSON object: [{\"cmd\":\"stop\"}]", "bad-json"},
      {"  42  ", "not a JSON object: 42", "bad-json"},
      {"{\"cmd\":\"status\"", "not a JSON object: {\"cmd\":\"status\"", "bad-json"},
      {longLine, "not a JSON object: " + longLine.substr(0, 200), "bad-json"},
      // 200 characters, not bytes: "é" is two bytes.
      {std::string(300, 'x').replace(0, 0, "\xC3\xA9"), "not a JSON object: \xC3\xA9" + std::string(199, 'x'),
       "bad-json"},
      {"\xFF{", "not a JSON object: \xEF\xBF\xBD{", "bad-json"},
      {"{}", "missing \"cmd\"", "bad-command"},
      {"{\"cmd\":5}", "missing \"cmd\"", "bad-command"},
      {"{\"command\":\"stop\"}", "missing \"cmd\"", "bad-command"},
      {"{\"cmd\":\"Start\"}", "unknown cmd \"Start\"", "bad-command"},
      {"{\"cmd\":\"stop \"}", "unknown cmd \"stop \"", "bad-command"},
      {"{\"cmd\":\"pause\",\"extra\":1}", "not recording", "not-recording"},
      {"{\"cmd\":\"resume\"}", "not paused", "not-paused"},
      {"{\"cmd\":\"exclude\",\"windowIds\":[1]}", "not recording", "not-recording"},
      {"{\"cmd\":\"start\",\"out\":\"out.mp4\"}", "\"out\" must be an absolute path", "bad-args"},
      {"{\"cmd\":\"start\",\"out\":\"/tmp/a.mp4\",\"displayId\":0}", "display 0 is not connected (have [",
       "no-display"},
      {"{\"cmd\":\"start\",\"out\":\"/tmp/a.mp4\",\"codec\":\"av1\"}", "codec must be auto, h264 or hevc",
       "bad-args"},
  };
  std::string input;
  for (const auto& c : cases) input += c.line + "\n";
  // The carriage return must not spoil the command, and the answer shows the session still works
  // after all the errors.
  input += "{\"cmd\":\"status\"}\r\n";
  auto result = runProcess({vireoBinary()}, input, x.env());
  EXPECT_EQ(result.exitCode, 0);

  auto events = result.events();
  auto errLines = result.errLines();
  ASSERT_FALSE(errLines.empty());
  EXPECT_EQ(errLines.front(), readyLine());
  EXPECT_EQ(errLines.back(), "vireo: stdin closed");

  size_t e = 0;
  size_t l = 1;
  for (const auto& c : cases) {
    // Neither index moves for an ignored line, so an unexpected error for one would shift every
    // later comparison and fail the test.
    if (c.message.empty()) continue;
    SCOPED_TRACE(c.line.substr(0, 40));
    ASSERT_LT(e, events.size());
    const auto& event = events[e++];
    EXPECT_EQ(event["event"], "error");
    EXPECT_EQ(event["code"], c.code);
    EXPECT_FALSE(event.contains("fatal"));
    const std::string message = event["message"];
    // The message goes on with the connected displays, so only its start is fixed.
    if (c.code == "no-display") {
      EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
    ASSERT_LT(l, errLines.size());
    // Built from the message received, not the table's, so both streams must carry the same text
    // even where only the start is known.
    EXPECT_EQ(errLines[l++], "vireo: error [" + c.code + "] " + message);
  }
  ASSERT_EQ(events.size(), e + 1);
  EXPECT_EQ(events[e], (nlohmann::json{{"event", "status"}, {"state", "idle"}, {"version", "1.0.0"}}));
  // Status leaves no diagnostic: 17 errors bring `l` to 18, the index of the closing "stdin
  // closed" line, out of 19 lines.
  EXPECT_EQ(l + 1, errLines.size());
}

TEST(SessionChannel, StopWhileIdleEndsWithShortStoppedEvent) {
  auto result = runProcess({vireoBinary()}, "{\"cmd\":\"stop\"}\n{\"cmd\":\"status\"}\n");
  EXPECT_EQ(result.exitCode, 0);
  // Compared as text, so the order of the keys counts too, and the status command queued behind
  // the stop must get no answer.
  EXPECT_EQ(result.out,
            "{\"event\":\"stopped\",\"out\":null,\"cursorOut\":null,\"durationMs\":0,\"frames\":0,"
            "\"reason\":\"stop\"}\n");
  auto errLines = result.errLines();
  // The stop ends the session before the end of input is reported, so "stdin closed" is absent.
  ASSERT_EQ(errLines.size(), 1u);
  EXPECT_EQ(errLines[0], readyLine());
}

TEST(SessionChannel, ClosingStdinWhileIdleExitsQuietly) {
  Process p({vireoBinary()});
  // Descriptor 2 is stderr; waiting for the ready line makes sure the session is idle, not still
  // starting, when its input ends.
  ASSERT_TRUE(p.waitForOutput(2, "session ready", 10s));
  p.closeStdin();
  auto result = p.wait(10s);
  EXPECT_EQ(result.exitCode, 0);
  // Unlike a stop command or a signal, the end of input gives no stopped event.
  EXPECT_EQ(result.out, "");
  auto errLines = result.errLines();
  ASSERT_EQ(errLines.size(), 2u);
  EXPECT_EQ(errLines[1], "vireo: stdin closed");
}

TEST(SessionChannel, SignalsWhileIdleStopWithTheirNumber) {
  for (int number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(number);
    Process p({vireoBinary()});
    ASSERT_TRUE(p.waitForOutput(2, "session ready", 10s));
    p.sendSignal(number);
    auto result = p.wait(10s);
    // Zero means the process exited by itself and wasn't killed by the signal; SIGTERM, for
    // example, appears only in the reason, as "signal 15".
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "{\"event\":\"stopped\",\"out\":null,\"cursorOut\":null,\"durationMs\":0,"
                          "\"frames\":0,\"reason\":\"signal " + std::to_string(number) + "\"}\n");
  }
}

TEST(SessionChannel, ClosedStdoutDoesNotKillTheSession) {
  Process p({vireoBinary()});
  ASSERT_TRUE(p.waitForOutput(2, "session ready", 10s));
  p.closeStdout();
  // Both commands are answered on the closed stdout. The second one also writes to stderr, the
  // only stream left to show that the session got past the failed writes.
  p.write("{\"cmd\":\"status\"}\n[]\n");
  ASSERT_TRUE(p.waitForOutput(2, "error [bad-json]", 10s));
  p.closeStdin();
  auto result = p.wait(10s);
  EXPECT_EQ(result.signal, 0);  // no SIGPIPE death
  EXPECT_EQ(result.exitCode, 0);
}

}  // namespace
}  // namespace vireo::test
