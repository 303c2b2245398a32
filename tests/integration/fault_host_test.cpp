// A host that misbehaves, on the real binary: it stops reading our output,
// sends a line that never ends, or signals us in every state.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/media_probe.h"
#include "tests/support/process.h"
#include "tests/support/pulse_server.h"
#include "tests/support/xvfb.h"

namespace vireo::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string line(const json& command) { return command.dump() + "\n"; }

json patternStart(const std::string& out, json extra = json::object()) {
  json command{{"cmd", "start"}, {"out", out}, {"debugSource", "pattern"}, {"fps", 30}};
  command.update(extra);
  return command;
}

std::vector<json> named(const std::vector<json>& events, const std::string& name) {
  std::vector<json> found;
  for (const auto& e : events) {
    if (e.value("event", "") == name) found.push_back(e);
  }
  return found;
}

double videoSeconds(const std::string& path) {
  double end = 0;
  for (const auto& p : probePackets(path)) end = std::max(end, p.pts + p.duration);
  return end;
}

// A kB figure of /proc/<pid>/status ("VmHWM", "VmRSS"); -1 when unreadable.
long statusKb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string text;
  while (std::getline(in, text)) {
    if (text.rfind(key + ":", 0) == 0) return std::stol(text.substr(key.size() + 1));
  }
  return -1;
}

TEST(FaultHost, StdoutClosedMidRecordingThenStopStillFinishesTheFileAndTheCursorLog) {
  XvfbServer x;
  TempDir dir;
  const std::string out = dir.file("rec.mp4");
  const std::string cursorOut = dir.file("rec.cursor.json");
  Process p({vireoBinary()}, x.env());
  p.write(line(patternStart(out, {{"cursorOut", cursorOut}})));
  ASSERT_TRUE(p.waitForOutput(1, "\"started\"", 20s));
  std::this_thread::sleep_for(1s);
  p.closeStdout();
  // Events written from now on fail (EPIPE); the recording goes on.
  p.write(line({{"cmd", "status"}}));
  std::this_thread::sleep_for(1s);
  p.write(line({{"cmd", "stop"}}));
  ProcessResult r = p.wait(60s);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_GE(videoSeconds(out), 1.9);
  // Frames went on after the close, besides the repeat that the stop adds
  // at the end (how many depends on the machine's load).
  std::vector<double> times;
  for (const auto& k : probePackets(out)) times.push_back(k.pts);
  std::sort(times.begin(), times.end());
  ASSERT_GE(times.size(), 2u);
  EXPECT_GT(times[times.size() - 2], 1.0);
  EXPECT_EQ(decodedVideoFrames(out), int(times.size()));
  std::ifstream in(cursorOut);
  std::stringstream text;
  text << in.rdbuf();
  json log = json::parse(text.str(), nullptr, false);
  ASSERT_FALSE(log.is_discarded()) << "cursor log missing or unreadable";
  EXPECT_TRUE(log.contains("startUnixMs"));
}

TEST(FaultHost, A64MiBLineIsOneBadJsonAnswerAndMemoryStaysBounded) {
  Process p({vireoBinary()});
  ASSERT_TRUE(p.waitForOutput(2, "session ready", 10s));
  const long before = statusKb(p.pid(), "VmHWM");
  // 64 MiB without a line end, in pieces as a pipe carries them, then the end
  // and a valid command.
  const std::string piece(1 << 20, 'x');
  std::thread writer([&] {
    for (int i = 0; i < 64; ++i) p.write(piece);
    p.write("\n" + line({{"cmd", "status"}}));
  });
  const bool answered = p.waitForOutput(1, "\"status\"", 60s);
  writer.join();
  ASSERT_TRUE(answered) << p.outputSoFar();
  const long peak = statusKb(p.pid(), "VmHWM");
  p.closeStdin();
  ProcessResult r = p.wait(10s);
  EXPECT_EQ(r.exitCode, 0);
  auto events = r.events();
  ASSERT_EQ(events.size(), 2u) << r.out.substr(0, 1000);
  EXPECT_EQ(events[0]["event"], "error");
  EXPECT_EQ(events[0]["code"], "bad-json");
  EXPECT_EQ(events[0]["message"], "not a JSON object: " + std::string(200, 'x'));
  EXPECT_EQ(events[1]["event"], "status");
  EXPECT_EQ(events[1]["state"], "idle");
  // Far below the line's size: the line is not held.
  RecordProperty("peakRssKb", std::to_string(peak));
  std::printf("peak RSS before the line %ld kB, after it %ld kB\n", before, peak);
  EXPECT_LT(peak - before, 16 * 1024) << "peak RSS grew by " << (peak - before) << " kB";
}

// Signals in the states the session tests do not already cover: while
// starting, while paused (a second one while stopping), and during the mix.
TEST(FaultHost, SignalsInEveryStateStopOnceWithTheFirstReason) {
  XvfbServer x;
  PulseServer pulse;
  struct Case {
    const char* name;
    int first, second;
    std::string reason;
  } cases[] = {
      // Remembered until the start completes, then stopped as a plain stop.
      {"starting", SIGTERM, 0, "stop"},
      {"paused, a second interrupt while stopping", SIGHUP, SIGINT, "signal 1"},
      // Ignored: the stop that began the mix stands.
      {"mixing", SIGTERM, SIGINT, "stop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string out = dir.file("rec.mp4");
    const std::string state = c.name;
    Process p({vireoBinary()}, x.env());
    if (state == "starting") {
      // The live capture takes a while to start; the signal comes first.
      ASSERT_TRUE(p.waitForOutput(2, "session ready", 10s));
      p.write(line({{"cmd", "start"}, {"out", out}, {"fps", 30}}));
      std::this_thread::sleep_for(5ms);
      p.sendSignal(c.first);
    } else if (state.rfind("paused", 0) == 0) {
      p.write(line(patternStart(out)));
      ASSERT_TRUE(p.waitForOutput(1, "\"started\"", 20s));
      std::this_thread::sleep_for(1s);
      p.write(line({{"cmd", "pause"}}));
      ASSERT_TRUE(p.waitForOutput(1, "\"paused\"", 10s));
      std::this_thread::sleep_for(500ms);
      p.sendSignal(c.first);
      // Two signals pending at once may be taken in either order; this one
      // comes once the stop has begun.
      std::this_thread::sleep_for(50ms);
      p.sendSignal(c.second);
    } else {
      p.write(line(patternStart(out, {{"systemAudio", true}, {"microphone", true}, {"fps", 60}})));
      // The first frame of three encoders can take long on a busy machine.
      ASSERT_TRUE(p.waitForOutput(1, "\"started\"", 60s));
      std::this_thread::sleep_for(3s);
      p.write(line({{"cmd", "stop"}}));
      ASSERT_TRUE(p.waitForOutput(1, "\"mixing\"", 30s));
      p.sendSignal(c.first);
      p.sendSignal(c.second);
    }
    ProcessResult r = p.wait(120s);
    EXPECT_EQ(r.signal, 0);
    auto events = r.events();
    auto stopped = named(events, "stopped");
    ASSERT_EQ(stopped.size(), 1u) << r.out << r.err;
    if (state == "starting") {
      // Stopped as soon as the start completed: no frame yet (1) or a few (0).
      EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 1) << r.exitCode;
      EXPECT_EQ(stopped[0]["reason"], c.reason);
    } else if (state.rfind("paused", 0) == 0) {
      EXPECT_EQ(r.exitCode, 0);
      EXPECT_EQ(stopped[0]["reason"], c.reason);
      // The pause is the end (or a frame interval past it).
      auto paused = named(events, "paused");
      ASSERT_EQ(paused.size(), 1u) << r.out;
      const double durationMs = stopped[0]["durationMs"];
      EXPECT_GE(durationMs, paused[0]["videoMs"].get<double>());
      EXPECT_LE(durationMs, paused[0]["videoMs"].get<double>() + 1000.0 / 30 + 0.1);
      EXPECT_NEAR(videoSeconds(out), durationMs / 1000, 0.05);
    } else {
      // The signals change nothing: the mix completes for the stop.
      EXPECT_EQ(r.exitCode, 0);
      EXPECT_EQ(stopped[0]["reason"], c.reason);
      EXPECT_EQ(stopped[0]["mixed"], true);
      EXPECT_EQ(probeStreams(out, "audio").size(), 1u);
      EXPECT_TRUE(named(events, "warning").empty()) << r.out;
    }
  }
}

}  // namespace
}  // namespace vireo::test
