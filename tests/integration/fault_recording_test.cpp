// Faults a live recording must survive, on the real binary: the process
// killed outright, the audio server dying, the disk filling up, a finish in
// place that cannot write, the output disappearing. Each ends with a file
// that plays up to the fault, or with no event that names a missing one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "tests/support/media_probe.h"
#include "tests/support/process.h"
#include "tests/support/small_disk.h"
#include "tests/support/write_faults.h"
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

// Where the boxes at the top level of a growing file that lie there whole
// end, and how many of them are media data boxes (one per fragment).
struct CompleteBoxes {
  uint64_t end = 0;
  int mediaData = 0;
};
CompleteBoxes completeBoxes(const std::string& path) {
  CompleteBoxes found;
  std::ifstream in(path, std::ios::binary);
  if (!in) return found;
  in.seekg(0, std::ios::end);
  const uint64_t size = uint64_t(in.tellg());
  while (size - found.end >= 8) {
    unsigned char h[8];
    in.seekg(std::streamoff(found.end));
    if (!in.read(reinterpret_cast<char*>(h), 8)) break;
    const uint64_t box = uint64_t{h[0]} << 24 | uint64_t{h[1]} << 16 | uint64_t{h[2]} << 8 | h[3];
    if (box < 8 || box > size - found.end) break;  // not written whole yet (no 64-bit sizes while recording)
    found.end += box;
    found.mediaData += std::memcmp(h + 4, "mdat", 4) == 0;
  }
  return found;
}

// The first `bytes` of `from`, as a file of its own.
void copyStart(const std::string& from, const std::string& to, uint64_t bytes) {
  std::ifstream in(from, std::ios::binary);
  std::string data(bytes, '\0');
  in.read(data.data(), std::streamsize(bytes));
  std::ofstream(to, std::ios::binary).write(data.data(), in.gcount());
}

// Writes into `folder` until its file system has no room left.
void fillUp(const std::string& folder) {
  std::FILE* f = std::fopen((folder + "/filler").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::setvbuf(f, nullptr, _IONBF, 0);
  const std::vector<char> block(1 << 20, 'x');
  for (size_t step : {block.size(), size_t(4096)}) {
    while (std::fwrite(block.data(), 1, step, f) == step) {
    }
  }
  std::fclose(f);
}

// Live frames and audio into a disk that fills once the file holds two
// fragments: what had reached the disk then stays readable, and the write
// failure is reported once.
TEST(FaultRecording, AFullDiskUnderALiveRecordingWithAudioEndsOnceWithAReadableFile) {
  XvfbServer x(1280, 720);
  PulseServer pulse;
  playTone(pulse);
  ChangingScreen screen(x);
  TempDir dir;
  SmallDisk disk(dir.file("disk"), "64m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
  const std::string out = dir.file("disk/rec.mp4");
  Process p({vireoBinary()}, x.env());
  p.write(startCommand(out, {{"fps", 30}, {"cursorOut", dir.file("disk/rec.cursor.json")}}).dump() + "\n");
  ASSERT_TRUE(p.waitForOutput(1, "\"started\"", 20s)) << p.outputSoFar();
  CompleteBoxes boxes;
  const auto fragmentsDeadline = std::chrono::steady_clock::now() + 60s;
  while ((boxes = completeBoxes(out)).mediaData < 2 && std::chrono::steady_clock::now() < fragmentsDeadline) {
    screen.flip();
    std::this_thread::sleep_for(33ms);
  }
  ASSERT_GE(boxes.mediaData, 2) << "the file did not reach two fragments";
  const std::string before = dir.file("before.mp4");
  copyStart(out, before, boxes.end);
  fillUp(dir.file("disk"));
  const int framesBefore = decodedVideoFrames(before);
  const double audioBefore = decodedAudioSeconds(before);
  ASSERT_GT(framesBefore, 0);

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
  // Either way everything that was on the disk when it filled still reads.
  EXPECT_GE(decodedVideoFrames(out), framesBefore);
  // Audio ends with the video when the file is finished: within an AAC frame.
  EXPECT_GE(decodedAudioSeconds(out), audioBefore - 1024.0 / 48000);
}

// Generated frames with both tones, system audio and microphone, so the
// file holds each source and the mix made while recording.
json patternStart(const std::string& out) {
  return json{{"cmd", "start"},         {"out", out},          {"debugSource", "pattern"},
              {"fps", 30},              {"systemAudio", true}, {"microphone", true}};
}

TEST(FaultRecording, AFinishInPlaceThatFailsIsReportedAndLeavesTheFileAsRecorded) {
  struct Case {
    const char* name;
    const char* call;
    int from;  // the first failing call of that kind on the output
    const char* error;
    const char* why;  // what the warning names
  } cases[] = {
      {"the movie box cannot be appended: the disk is full", "pwrite", 1, "ENOSPC",
       "cannot write the movie box: No space left on device"},
      {"the movie box cannot be appended: the device fails", "pwrite", 1, "EIO",
       "cannot write the movie box: Input/output error"},
      {"the appended movie box does not reach the disk", "fdatasync", 1, "EIO",
       "cannot write the movie box: Input/output error"},
      {"the disk fills as the movie box is written back", "fdatasync", 1, "ENOSPC",
       "cannot write the movie box: No space left on device"},
      {"the start's movie box cannot be covered", "pwrite", 2, "EIO",
       "cannot cover the fragments: Input/output error"},
      // As on a FAT file system through FUSE.
      {"the growing file cannot be read back", "pread", 1, "EIO", "cannot read the file back: Input/output error"},
  };
  XvfbServer x;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string out = (std::filesystem::canonical(dir.path()) / "rec.mp4").string();
    auto env = x.env();
    env.merge(writeFaultEnv(out, c.call, c.from, c.error));
    Process p({vireoBinary()}, env);
    p.write(patternStart(out).dump() + "\n");
    ASSERT_TRUE(p.waitForOutput(1, "\"started\"", 20s)) << p.outputSoFar();
    std::this_thread::sleep_for(1500ms);
    p.write("{\"cmd\":\"stop\"}\n");
    ProcessResult r = p.wait(60s);

    // The file could not be completed, and the host is told why.
    EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
    std::vector<std::string> names;
    for (const auto& e : r.events()) names.push_back(e.value("event", "?"));
    ASSERT_EQ(names, (std::vector<std::string>{"started", "warning", "stopped"})) << r.out;
    const json warning = named(r, "warning")[0];
    EXPECT_EQ(warning["code"], "file-not-final");
    const std::string message = warning["message"];
    EXPECT_EQ(message.rfind("could not finish the file in place; it stays fragmented as recorded", 0), 0u) << message;
    EXPECT_NE(message.find(c.why), std::string::npos) << message;
    EXPECT_NE(r.err.find("vireo: warning [file-not-final] " + message + "\n"), std::string::npos) << r.err;

    // The stopped event says what the file is: not final, every track kept.
    const json stopped = named(r, "stopped")[0];
    EXPECT_EQ(stopped["out"], out);
    EXPECT_EQ(stopped["final"], false);
    EXPECT_EQ(stopped["mixed"], false);
    EXPECT_EQ(stopped["audioTracks"], 3);
    EXPECT_FALSE(stopped.contains("limitedSamples"));

    // As the muxer closed it: fragments, the start's movie box, nothing appended.
    const auto boxes = topLevelBoxes(out);
    EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moov"), 1);
    EXPECT_GT(std::count(boxes.begin(), boxes.end(), "moof"), 0);
    EXPECT_EQ(probeStreams(out, "audio").size(), 3u);
    EXPECT_EQ(decodedVideoFrames(out), stopped["frames"].get<int>());
    for (int track = 0; track < 3; ++track) {
      EXPECT_NEAR(double(decodeAudioChannel(out, track).size()) / 48000, stopped["durationMs"].get<double>() / 1000,
                  1024.0 / 48000)
          << "audio track " << track;
    }
  }
}

// A recording killed with one audio source or none has no mix to make; the
// mixdown still makes it the final plain MP4 a normal stop would have left.
TEST(FaultRecording, AKilledRecordingWithOneSourceOrNoneIsMadeFinalByTheMixdown) {
  struct Case {
    const char* name;
    bool systemAudio;
    int audioTracks;
  } cases[] = {
      {"system audio only", true, 1},
      {"video only", false, 0},
  };
  XvfbServer x;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string out = dir.file("rec.mp4");
    Process p({vireoBinary()}, x.env());
    p.write(json{{"cmd", "start"}, {"out", out}, {"debugSource", "pattern"}, {"fps", 30}, {"systemAudio", c.systemAudio}}
                .dump() +
            "\n");
    ASSERT_TRUE(p.waitForOutput(1, "\"started\"", 20s)) << p.outputSoFar();
    std::this_thread::sleep_for(3s);
    p.sendSignal(SIGKILL);
    EXPECT_EQ(p.wait(10s).signal, SIGKILL);

    // As the kill left it: fragments that no movie box lists.
    const auto before = topLevelBoxes(out);
    ASSERT_GT(std::count(before.begin(), before.end(), "moof"), 0) << testing::PrintToString(before);
    ASSERT_EQ(int(probeStreams(out, "audio").size()), c.audioTracks);
    const int frames = decodedVideoFrames(out);
    const double audio = c.audioTracks > 0 ? decodedAudioSeconds(out) : 0;
    ASSERT_GT(frames, 30);

    ProcessResult r = runProcess({vireoBinary(), "--mixdown", out});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    auto events = r.events();
    ASSERT_EQ(events.size(), 1u) << r.out;
    const json& e = events[0];
    EXPECT_EQ(e["ok"], true);
    EXPECT_EQ(e["mixed"], false);
    EXPECT_EQ(e["final"], true);
    EXPECT_EQ(e["audioTracks"], c.audioTracks);

    const auto after = topLevelBoxes(out);
    EXPECT_EQ(std::count(after.begin(), after.end(), "moov"), 1) << testing::PrintToString(after);
    EXPECT_EQ(std::count(after.begin(), after.end(), "moof"), 0) << testing::PrintToString(after);
    EXPECT_EQ(int(probeStreams(out, "audio").size()), c.audioTracks);
    // Killed between two writes, every frame stays; killed inside one, the
    // frames of the fragment it cut may go, never more than a second.
    if (e["truncated"] == false) {
      EXPECT_EQ(decodedVideoFrames(out), frames);
    } else {
      EXPECT_GE(decodedVideoFrames(out), frames - 30);
    }
    if (c.audioTracks > 0) {
      EXPECT_NEAR(decodedAudioSeconds(out), audio, e["truncated"] == false ? 1024.0 / 48000 : 1.0);
    }
  }
}

TEST(FaultRecording, AnOutputThatDisappearsIsAWriterFailureAndNoStoppedEventNamesIt) {
  enum class Loss { folderRemoved, fileRemoved, fileReplaced, unmounted };
  struct Case {
    const char* name;
    Loss loss;
    bool stopAtOnce;  // false: the writer must notice by itself
  } cases[] = {
      {"the output's folder removed (a cleaned-up temporary folder)", Loss::folderRemoved, false},
      {"the output file deleted", Loss::fileRemoved, false},
      {"another file put in its place", Loss::fileReplaced, false},
      {"the folder removed just before the stop", Loss::folderRemoved, true},
      // Last: mounting needs root.
      {"its file system unmounted (a share gone)", Loss::unmounted, false},
  };
  XvfbServer x;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::optional<SmallDisk> disk;
    if (c.loss == Loss::unmounted) {
      disk.emplace(dir.file("share"), "64m");
      if (!disk->mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk->error();
    }
    const std::string folder = dir.file(c.loss == Loss::unmounted ? "share/rec" : "rec");
    const std::string out = folder + "/rec.mp4";
    Process p({vireoBinary()}, x.env());
    p.write(patternStart(out).dump() + "\n");
    ASSERT_TRUE(p.waitForOutput(1, "\"started\"", 20s)) << p.outputSoFar();
    std::this_thread::sleep_for(1500ms);
    switch (c.loss) {
      case Loss::folderRemoved:
        std::filesystem::remove_all(folder);
        break;
      case Loss::fileRemoved:
        std::filesystem::remove(out);
        break;
      case Loss::fileReplaced:
        std::filesystem::remove(out);
        std::ofstream(out) << "the host's own file";
        break;
      case Loss::unmounted:
        disk->unmount();
        break;
    }
    if (!c.stopAtOnce) {
      // Noticed at the next fragment, about a second of video later.
      EXPECT_TRUE(p.waitForOutput(1, "\"error\"", 10s)) << "not noticed: " << p.outputSoFar();
    }
    if (!p.waitForOutput(1, "\"stopped\"", 0ms)) p.write("{\"cmd\":\"stop\"}\n");
    ProcessResult r = p.wait(60s);

    EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
    auto errors = named(r, "error");
    ASSERT_FALSE(errors.empty()) << r.out;
    for (const auto& e : errors) {
      EXPECT_EQ(e["code"], "writer-failed") << e;
      EXPECT_EQ(e["fatal"], true) << e;
    }
    EXPECT_NE(r.out.find("the output file"), std::string::npos) << r.out;
    auto stopped = named(r, "stopped");
    ASSERT_EQ(stopped.size(), 1u) << r.out;
    EXPECT_TRUE(stopped[0]["out"].is_null()) << stopped[0];
    EXPECT_EQ(stopped[0]["reason"], "error");
    if (c.loss == Loss::fileReplaced) {
      std::ifstream replaced(out);
      std::string text;
      std::getline(replaced, text);
      EXPECT_EQ(text, "the host's own file") << "the file put in its place was changed";
    }
  }
}

}  // namespace
}  // namespace vireo::test
