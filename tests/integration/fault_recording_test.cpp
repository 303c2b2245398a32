// Faults a live recording must survive, on the real binary: the process
// killed outright, the audio server dying, the disk filling up. Each ends
// with a file that plays up to the fault.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>

#include "tests/support/media_probe.h"
#include "tests/support/process.h"
#include "tests/support/small_disk.h"
#include "tests/support/pulse_server.h"
#include "tests/support/xvfb.h"

namespace vireo::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string tool(const std::string& name) { return std::string(VIREO_TEST_TOOLS_DIR) + "/" + name; }

// Windows whose colours the test flips, so the screen keeps changing.
class ChangingScreen {
 public:
  explicit ChangingScreen(const XvfbServer& x, std::vector<std::string> windows = {"o,0,0,960,540,ff0000",
                                                                                  "o,960,540,960,540,0000ff"})
      : count_(int(windows.size())), windows_(argv(std::move(windows)), x.env()) {
    EXPECT_TRUE(windows_.waitForOutput(1, "ready", 10s));
  }
  void flip() {
    windows_.write("color " + std::to_string(n_ % count_) + " " + (n_ % 4 < 2 ? "00ff00" : "ff00ff") + "\n");
    ++n_;
  }
  // Keeps flipping for `time`, every `period`.
  void run(std::chrono::milliseconds time, std::chrono::milliseconds period = 33ms) {
    const auto end = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < end) {
      flip();
      std::this_thread::sleep_for(period);
    }
  }

 private:
  static std::vector<std::string> argv(std::vector<std::string> windows) {
    windows.insert(windows.begin(), tool("color_windows"));
    return windows;
  }
  int count_;
  Process windows_;
  int n_ = 0;
};

// A tone played into the private server's default sink for as long as it runs.
void playTone(const PulseServer& pulse) {
  ProcessResult r = pulse.pactl({"load-module", "module-sine", "sink=vireo_null", "frequency=440"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

// The end of the last packet of a stream, in seconds; 0 without packets.
double streamEnd(const std::string& path, const std::string& selector) {
  double end = 0;
  for (const auto& p : probePackets(path, selector)) end = std::max(end, p.pts + p.duration);
  return end;
}

double decodedAudioSeconds(const std::string& path) {
  return double(decodeAudioChannel(path, 0).size()) / 48000.0;
}

std::vector<json> named(const ProcessResult& r, const std::string& name) {
  std::vector<json> found;
  for (const auto& e : r.events()) {
    if (e.value("event", "") == name) found.push_back(e);
  }
  return found;
}

int fatalErrors(const ProcessResult& r) {
  int count = 0;
  for (const auto& e : named(r, "error")) count += e.value("fatal", false);
  return count;
}

json startCommand(const std::string& out, json extra) {
  json command{{"cmd", "start"}, {"out", out}, {"systemAudio", true}};
  command.update(extra);
  return command;
}

TEST(FaultRecording, KilledOutrightTenSecondsInTheFileKeepsEightSecondsOfVideoAndAudio) {
  struct Case {
    const char* name;
    int width, height, fps;
    std::vector<std::string> windows;
    std::chrono::milliseconds flipEvery;  // 0: the screen stands still
    double keptSeconds;  // at least this much of the 10 s survives
    size_t minPackets;   // video packets kept at least
    const char* codec = "h264";
  } cases[] = {
      {"1920x1080 at 60 fps, half the screen changing", 1920, 1080, 60,
       {"o,0,0,960,540,ff0000", "o,960,540,960,540,0000ff"}, 33ms, 8.0, 193},
      // Few, small frames: the fragments are small and must still reach the
      // disk. The encoder holds a number of frames, which at five a second
      // is more than a second, so the last complete fragment ends earlier.
      {"a quiet screen: one small window, five changes a second", 1280, 720, 30, {"o,10,10,40,40,ff0000"}, 200ms,
       6.0, 32},
      // No frame after the first: the picture and the audio must reach the
      // disk all the same (a slide with narration).
      {"a still screen with sound", 1280, 720, 30, {"o,10,10,40,40,ff0000"}, 0ms, 7.0, 7},
      // HEVC (the automatic choice above 4096x2304) must not hold pictures back either.
      {"a still screen with sound, HEVC", 1280, 720, 30, {"o,10,10,40,40,ff0000"}, 0ms, 7.0, 7, "hevc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XvfbServer x(c.width, c.height);
    PulseServer pulse;
    playTone(pulse);
    ChangingScreen screen(x, c.windows);
    TempDir dir;
    const std::string out = dir.file("rec.mp4");
    Process p({vireoBinary()}, x.env());
    p.write(startCommand(out, {{"fps", c.fps}, {"codec", c.codec}}).dump() + "\n");
    ASSERT_TRUE(p.waitForOutput(1, "\"started\"", 20s)) << p.outputSoFar();
    if (c.flipEvery.count() > 0) {
      screen.run(10s, c.flipEvery);
    } else {
      std::this_thread::sleep_for(10s);
    }
    p.sendSignal(SIGKILL);
    ProcessResult r = p.wait(10s);
    EXPECT_EQ(r.signal, SIGKILL);

    ASSERT_TRUE(std::filesystem::exists(out));
    ASSERT_EQ(probeStreams(out, "video").size(), 1u) << probeFile(out).dump();
    ASSERT_EQ(probeStreams(out, "audio").size(), 1u);
    const double video = streamEnd(out, "v:0");
    const double audio = decodedAudioSeconds(out);
    EXPECT_GE(video, c.keptSeconds) << "video kept: " << video << " s";
    EXPECT_GE(audio, c.keptSeconds) << "audio kept: " << audio << " s";
    // Every frame that is there decodes.
    const auto packets = probePackets(out, "v:0");
    EXPECT_GE(packets.size(), c.minPackets);
    // However still the screen, no sample lasts much longer than a second.
    for (const auto& packet : packets) EXPECT_LE(packet.duration, 1.5) << "at " << packet.pts;
    EXPECT_EQ(decodedVideoFrames(out), int(packets.size()));
  }
}

TEST(FaultRecording, TheAudioServerDyingEndsTheRecordingThroughTheFatalPath) {
  XvfbServer x(640, 480);
  auto pulse = std::make_unique<PulseServer>();
  playTone(*pulse);
  ChangingScreen screen(x);
  TempDir dir;
  const std::string out = dir.file("rec.mp4");
  Process p({vireoBinary()}, x.env());
  p.write(startCommand(out, {{"fps", 30}}).dump() + "\n");
  ASSERT_TRUE(p.waitForOutput(1, "\"started\"", 20s)) << p.outputSoFar();
  screen.run(4s);
  pulse->kill();
  // The screen goes on changing; the recording must end by itself.
  ProcessResult r = p.wait(60s);
  EXPECT_EQ(r.signal, 0) << "did not end by itself";
  EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
  EXPECT_EQ(fatalErrors(r), 1) << r.out;
  auto errors = named(r, "error");
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0].value("code", ""), "capture-failed") << errors[0];
  auto stopped = named(r, "stopped");
  ASSERT_EQ(stopped.size(), 1u) << r.out;
  EXPECT_EQ(stopped[0]["reason"], "error");
  EXPECT_EQ(stopped[0]["out"], out);
  EXPECT_EQ(stopped[0]["error"], errors[0]["message"]);

  // Finished, not cut: video and audio up to the failure.
  ASSERT_EQ(probeStreams(out, "audio").size(), 1u);
  const double durationMs = stopped[0]["durationMs"].get<double>();
  EXPECT_GE(durationMs, 3500);
  EXPECT_NEAR(streamEnd(out, "v:0") * 1000, durationMs, 50);
  EXPECT_GE(decodedAudioSeconds(out), 3.5);
  // Every frame written is in the file; how many the capture and encoder
  // kept up with depends on the machine's load.
  EXPECT_EQ(decodedVideoFrames(out), stopped[0]["frames"].get<int>());
  EXPECT_GE(stopped[0]["frames"].get<int>(), 2);
}

// A display server that stops answering (a hung compositor, a switched-away
// console) while the pointer is sampled: commands are still answered, and a
// stop ends the process long before the finish watchdog with the file ending
// at the stop, not when the server comes back.
TEST(FaultRecording, AFrozenDisplayServerHoldsUpNeitherCommandsNorTheStop) {
  XvfbServer x(640, 480);
  ChangingScreen screen(x);
  TempDir dir;
  const std::string out = dir.file("rec.mp4");
  Process p({vireoBinary()}, x.env());
  p.write(json{{"cmd", "start"}, {"out", out}, {"fps", 30}, {"cursorOut", dir.file("rec.cursor.json")}}.dump() +
          "\n");
  ASSERT_TRUE(p.waitForOutput(1, "\"started\"", 20s)) << p.outputSoFar();
  const auto started = std::chrono::steady_clock::now();
  screen.run(1500ms);
  ASSERT_EQ(kill(x.pid(), SIGSTOP), 0);
  struct Thaw {
    pid_t pid;
    ~Thaw() { kill(pid, SIGCONT); }
  } thaw{x.pid()};
  std::this_thread::sleep_for(1s);

  p.write("{\"cmd\":\"status\"}\n");
  EXPECT_TRUE(p.waitForOutput(1, "\"status\"", 2s)) << "status not answered: " << p.outputSoFar();
  const double stopAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  p.write("{\"cmd\":\"stop\"}\n");
  // Well inside the 30 s finish watchdog, while the server is still stopped.
  ProcessResult r = p.wait(15s);
  EXPECT_EQ(r.signal, 0) << "did not end while the server was stopped";
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  auto stopped = named(r, "stopped");
  ASSERT_EQ(stopped.size(), 1u) << r.out;
  const double durationMs = stopped[0]["durationMs"].get<double>();
  EXPECT_GE(durationMs, 1500);
  EXPECT_LE(durationMs, (stopAfter + 0.5) * 1000);
  EXPECT_NEAR(streamEnd(out, "v:0") * 1000, durationMs, 50);
  EXPECT_GT(decodedVideoFrames(out), 10);
}

TEST(FaultRecording, AStartWhileTheDisplayServerIsStoppedFailsInsteadOfHolding) {
  XvfbServer x(640, 480);
  TempDir dir;
  Process p({vireoBinary()}, x.env());
  p.write("{\"cmd\":\"status\"}\n");
  ASSERT_TRUE(p.waitForOutput(1, "\"status\"", 20s)) << p.outputSoFar();
  ASSERT_EQ(kill(x.pid(), SIGSTOP), 0);
  struct Thaw {
    pid_t pid;
    ~Thaw() { kill(pid, SIGCONT); }
  } thaw{x.pid()};

  p.write(json{{"cmd", "start"}, {"out", dir.file("rec.mp4")}, {"fps", 30}}.dump() + "\n");
  ASSERT_TRUE(p.waitForOutput(1, "\"error\"", 10s)) << "start not answered: " << p.outputSoFar();
  p.write("{\"cmd\":\"status\"}\n");
  ASSERT_TRUE(p.waitForOutput(1, "\"idle\"", 2s)) << "status not answered: " << p.outputSoFar();
  p.closeStdin();
  ProcessResult r = p.wait(10s);
  EXPECT_EQ(r.signal, 0) << "did not end while the server was stopped";
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  auto errors = named(r, "error");
  ASSERT_EQ(errors.size(), 1u) << r.out;
  EXPECT_EQ(errors[0]["code"], "capture-failed");
  EXPECT_EQ(errors[0]["message"], "capture did not start: the display server does not answer");
  EXPECT_FALSE(std::filesystem::exists(dir.file("rec.mp4")));
}

using test::SmallDisk;

// Live frames and audio into a disk that fills after a few fragments (the
// generated-frames case is in the session tests).
TEST(FaultRecording, AFullDiskUnderALiveRecordingWithAudioEndsOnceWithAReadableFile) {
  XvfbServer x(1280, 720);
  PulseServer pulse;
  playTone(pulse);
  ChangingScreen screen(x);
  TempDir dir;
  SmallDisk disk(dir.file("disk"), "256k");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
  const std::string out = dir.file("disk/rec.mp4");
  Process p({vireoBinary()}, x.env());
  p.write(startCommand(out, {{"fps", 30}, {"cursorOut", dir.file("disk/rec.cursor.json")}}).dump() + "\n");
  ASSERT_TRUE(p.waitForOutput(1, "\"started\"", 20s)) << p.outputSoFar();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!p.waitForOutput(1, "\"stopped\"", 100ms) && std::chrono::steady_clock::now() < deadline) screen.flip();
  ProcessResult r = p.wait(30s);
  EXPECT_EQ(r.signal, 0) << "hung after the disk filled";
  auto errors = named(r, "error");
  ASSERT_FALSE(errors.empty()) << r.out << r.err;
  EXPECT_EQ(errors[0]["code"], "writer-failed");
  EXPECT_EQ(errors[0]["fatal"], true);
  auto stopped = named(r, "stopped");
  ASSERT_EQ(stopped.size(), 1u) << r.out;
  EXPECT_EQ(stopped[0]["reason"], "error");
  // 2: finished after the failure; 3: the file could not be completed, which
  // is reported once more as such. The write failure itself comes once,
  // though both tracks and the video hit the full disk.
  ASSERT_TRUE(r.exitCode == 2 || r.exitCode == 3) << r.exitCode;
  if (r.exitCode == 2) {
    EXPECT_EQ(fatalErrors(r), 1) << r.out;
  } else {
    ASSERT_EQ(errors.size(), 2u) << r.out;
    EXPECT_EQ(errors[1]["message"].get<std::string>().rfind("could not finish the file: ", 0), 0u);
  }
  // Either way what reached the disk reads up to its last fragment.
  EXPECT_GT(decodedVideoFrames(out), 30);
  EXPECT_GT(decodedAudioSeconds(out), 1.0);
}

}  // namespace
}  // namespace vireo::test
