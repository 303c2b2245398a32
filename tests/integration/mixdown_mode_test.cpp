#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "tests/support/media_probe.h"
#include "tests/support/process.h"
#include "tests/support/xvfb.h"
#include "tests/support/mix_fixtures.h"

namespace vireo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

std::string probe(const std::string& path, const std::string& entries,
                  const std::string& select = "") {
  std::vector<std::string> args = {"/usr/bin/ffprobe", "-v", "error"};
  if (!select.empty()) args.insert(args.end(), {"-select_streams", select});
  args.insert(args.end(), {"-show_entries", entries, "-of", "compact=p=0:nk=1", path});
  ProcessResult r = runProcess(args);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

// RMS level in dB against full scale; -inf for silence or nothing.
double levelDb(const std::vector<float>& samples) {
  double sum = 0;
  for (float v : samples) sum += double(v) * v;
  return samples.empty() ? -INFINITY : 10 * std::log10(sum / double(samples.size()));
}

// Which audio stream (0 = the first) the file marks as the mix; -1 for none.
int markedMixStream(const std::string& path) {
  const auto audio = probeStreams(path, "audio");
  for (size_t i = 0; i < audio.size(); ++i) {
    if (audio[i].value("tags", json::object()).value("handler_name", "") == kMixedTrackMark) return int(i);
  }
  return -1;
}

// A plain MP4: one movie box with every sample table, no fragments for a
// reader to follow.
void expectPlainFile(const std::string& path) {
  const auto top = topLevelBoxes(path);
  EXPECT_EQ(std::count(top.begin(), top.end(), "moov"), 1) << testing::PrintToString(top);
  EXPECT_EQ(std::count(top.begin(), top.end(), "moof"), 0) << testing::PrintToString(top);
  for (const Mp4Box& box : mp4Boxes(path, "moov")) EXPECT_NE(box.type, "mvex");
}

json runMixdown(const std::string& file) {
  ProcessResult r = runProcess({vireoBinary(), "--mixdown", file});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  auto events = r.events();
  EXPECT_EQ(events.size(), 1u) << r.out;
  return events.empty() ? json::object() : events[0];
}

TEST(MixdownMode, MixesInPlaceKeepingTheVideoTrack) {
  TempDir dir;
  const std::string file = dir.file("rec.mp4");
  makeFixture(file, {.videoSeconds = 2,
                     .tones = {Tone{.seconds = 2}, Tone{.frequency = 660, .seconds = 2}},
                     .fragmented = true,
                     .rotated = true});
  const std::string videoBefore = videoPacketSums(file);
  const std::string rotationBefore = probe(file, "stream_side_data=rotation", "v");
  ASSERT_NE(rotationBefore.find("90"), std::string::npos) << rotationBefore;

  // "~" is the home folder; a second path is ignored.
  ProcessResult r = runProcess({vireoBinary(), "--mixdown", "~/rec.mp4", dir.file("other.mp4")}, "",
                               {{"HOME", dir.path()}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");  // no chatter from the media libraries
  auto events = r.events();
  ASSERT_EQ(events.size(), 1u) << r.out;
  const auto& e = events[0];
  EXPECT_EQ(e["ok"], true);
  EXPECT_EQ(e["out"], file);
  EXPECT_EQ(e["mixed"], true);
  EXPECT_EQ(e["final"], true);
  EXPECT_EQ(e["audioTracks"], 1);
  EXPECT_EQ(e["inputTracks"], 2);
  EXPECT_EQ(e["limitedSamples"], 0);
  EXPECT_TRUE(e["mixMs"].is_number_integer());

  EXPECT_EQ(streamSummary(file), (std::vector<std::string>{"h264|video", "aac|audio|48000|2"}));
  const int bitRate = std::stoi(probe(file, "stream=bit_rate", "a"));
  EXPECT_GT(bitRate, 150000);
  EXPECT_LE(bitRate, 200000);
  EXPECT_EQ(probe(file, "stream_side_data=rotation", "v"), rotationBefore);
  EXPECT_EQ(videoPacketSums(file), videoBefore);
  // Only the mixed file is left: no temporary file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(MixdownMode, FewerThanTwoAudioTracksLeaveAFinalFileAlone) {
  struct Case {
    const char* name;
    Fixture fixture;
    int audioTracks;
  } cases[] = {
      {"one audio track", Fixture{.tones = {Tone{}}}, 1},
      {"no audio track", Fixture{}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = dir.file("rec.mp4");
    makeFixture(file, c.fixture);
    const std::string before = readFile(file);

    json e = runMixdown(file);
    EXPECT_NEAR(e.value("durationMs", 0), 1000, 50) << e;
    e.erase("durationMs");
    EXPECT_EQ(e, json::parse(R"({"ok":true,"out":")" + file + R"(","mixed":false,"audioTracks":)" +
                             std::to_string(c.audioTracks) + R"(,"mixMs":0,"final":true,"truncated":false})"));
    EXPECT_EQ(readFile(file), before);
  }
}

// Nothing to mix and nothing to recover: each is an error that says why,
// and the file (if any) is left as it was.
TEST(MixdownMode, AFileThatCannotBeReadIsAnErrorThatSaysWhy) {
  TempDir dir;
  const std::string recording = dir.file("recording.mp4");
  makeFixture(recording, {.tones = {Tone{}}, .fragmented = true});
  const std::vector<Mp4Box> boxes = mp4Boxes(recording);
  ASSERT_GE(boxes.size(), 2u);
  ASSERT_EQ(boxes[0].type, "ftyp");
  ASSERT_EQ(boxes[1].type, "moov");
  const std::string whole = readFile(recording);

  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file at all
    std::string why;
  } cases[] = {
      {"a missing file", std::nullopt, "No such file or directory"},
      {"an empty file", "", "the file is empty"},
      {"a text file", "a note, not a recording\n", "not an MP4 file"},
      {"the file type box alone", whole.substr(0, boxes[0].size),
       "the file has no movie box, which describes its tracks"},
      {"a recording cut inside its movie box", whole.substr(0, boxes[1].offset + boxes[1].size / 2),
       "the file ends inside its movie box, which describes its tracks"},
      {"a recording cut inside the header of its movie box", whole.substr(0, boxes[1].offset + 4),
       "the file has no movie box, which describes its tracks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir here;
    const std::string file = here.file("rec.mp4");
    if (c.content) std::ofstream(file, std::ios::binary) << *c.content;

    ProcessResult r = runProcess({vireoBinary(), "--mixdown", file});
    EXPECT_EQ(r.exitCode, 3) << r.out;
    const std::string message = "mix failed: cannot open " + file + ": " + c.why;
    auto events = r.events();
    ASSERT_EQ(events.size(), 1u) << r.out;
    EXPECT_EQ(events[0], (json{{"event", "error"}, {"message", message}, {"code", "mix-failed"}}));
    EXPECT_EQ(r.errLines(), (std::vector<std::string>{"vireo: error [mix-failed] " + message}));
    EXPECT_EQ(fs::exists(file), c.content.has_value());
    if (c.content) {
      EXPECT_EQ(readFile(file), *c.content);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(here.path()), fs::directory_iterator()), c.content ? 1 : 0);
  }
}

// A recording killed with one audio source or none holds no mix to make,
// but is still fragmented: it comes out a final plain MP4, every sample
// before the cut kept.
TEST(MixdownMode, AnUnfinishedRecordingWithOneSourceOrNoneIsMadeFinalWithoutAMix) {
  struct Case {
    const char* name;
    std::vector<Tone> tones;
    bool cutInLastFragment;
  } cases[] = {
      {"one source, whole to its last fragment", {Tone{.seconds = 3}}, false},
      {"video only, whole to its last fragment", {}, false},
      {"one source, cut inside its last fragment", {Tone{.seconds = 3}}, true},
      {"video only, cut inside its last fragment", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = dir.file("rec.mp4");
    makeFixture(file, {.videoSeconds = 3, .tones = c.tones, .fragmented = true});
    const bool audio = !c.tones.empty();
    const double uncutAudioMs = audio ? 1000.0 * double(decodeAudioChannel(file, 0).size()) / 48000 : 0;
    // Where each stream's packets that lie whole in the first `bytes` end
    // (ms), and how many there are.
    auto whole = [&](const std::string& stream, uint64_t bytes) {
      std::pair<double, size_t> found{0, 0};
      for (const ProbedPacket& p : probePackets(file, stream)) {
        if (uint64_t(p.pos + p.size) > bytes) continue;
        found.first = std::max(found.first, (p.pts + p.duration) * 1000);
        ++found.second;
      }
      return found;
    };
    const uint64_t size = fs::file_size(file);
    uint64_t cutTo = size;
    if (c.cutInLastFragment) {
      const std::vector<Mp4Box> boxes = mp4Boxes(file);
      const auto media = std::find_if(boxes.rbegin(), boxes.rend(), [](const Mp4Box& b) { return b.type == "mdat"; });
      ASSERT_NE(media, boxes.rend());
      cutTo = media->offset + media->size / 2;
    }
    const auto video = whole("v:0", cutTo);
    const auto sound = audio ? whole("a:0", cutTo) : std::pair<double, size_t>{0, 0};
    // The audio lost to the cut, as decoded.
    const double lostAudioMs = audio ? whole("a:0", size).first - sound.first : 0;
    ASSERT_GT(video.second, 10u);
    fs::resize_file(file, cutTo);

    const json e = runMixdown(file);
    EXPECT_EQ(e["ok"], true);
    EXPECT_EQ(e["mixed"], false);
    EXPECT_EQ(e["final"], true);
    EXPECT_EQ(e["audioTracks"], int(c.tones.size()));
    EXPECT_EQ(e["truncated"], c.cutInLastFragment);
    EXPECT_NEAR(e.value("durationMs", 0.0), std::max(video.first, sound.first), 22) << e;

    expectPlainFile(file);
    EXPECT_EQ(probePackets(file, "v:0").size(), video.second);
    EXPECT_EQ(decodedVideoFrames(file), int(video.second));
    if (audio) {
      EXPECT_EQ(probePackets(file, "a:0").size(), sound.second);
      const double decodedMs = 1000.0 * double(decodeAudioChannel(file, 0).size()) / 48000;
      EXPECT_NEAR(decodedMs, uncutAudioMs - lostAudioMs, 22);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
}

TEST(MixdownMode, FailuresAreErrorEventsWithTheirExitCodes) {
  TempDir dir;
  const std::string noVideo = dir.file("sound.mp4");
  makeFixture(noVideo, {.video = false, .tones = {Tone{}, Tone{}}});
  const std::string before = readFile(noVideo);
  // A recording killed while its first fragment's header was written: its
  // tracks are described, but not one sample is whole.
  const std::string empty = dir.file("empty.mp4");
  makeFixture(empty, {.tones = {Tone{}}, .fragmented = true});
  const std::vector<Mp4Box> boxes = mp4Boxes(empty);
  ASSERT_EQ(boxes.at(2).type, "moof");
  fs::resize_file(empty, boxes[2].offset + 12);
  const std::string emptyBefore = readFile(empty);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    std::string message;
    std::string code;
  } cases[] = {
      {"no video track", {"--mixdown", noVideo}, 3, "mix failed: no video track", "mix-failed"},
      {"an unfinished recording without a whole sample", {"--mixdown", empty}, 3,
       "mix failed: could not finish the file: no samples to keep", "mix-failed"},
      {"no operand", {"--mixdown"}, 64, "usage: --mixdown <file.mp4>", "bad-args"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {vireoBinary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProcessResult r = runProcess(argv);
    EXPECT_EQ(r.exitCode, c.exitCode);
    auto events = r.events();
    ASSERT_EQ(events.size(), 1u) << r.out;
    EXPECT_EQ(events[0],
              (nlohmann::json{{"event", "error"}, {"message", c.message}, {"code", c.code}}));
    EXPECT_EQ(r.errLines(),
              (std::vector<std::string>{"vireo: error [" + c.code + "] " + c.message}));
  }
  EXPECT_EQ(readFile(noVideo), before);
  EXPECT_EQ(readFile(empty), emptyBefore);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

// A recording with both sources killed outright holds the system track, the
// microphone track and the mix made while recording. Mixed, it must sound as
// that mix did, not as the three summed.
TEST(MixdownMode, AKilledRecordingWithBothSourcesComesOutMixedOnceAsAPlainFile) {
  XvfbServer x;
  TempDir dir;
  const std::string out = dir.file("rec.mp4");
  Process p({vireoBinary()}, x.env());
  p.write(json{{"cmd", "start"}, {"out", out}, {"debugSource", "pattern"}, {"fps", 30},
               {"systemAudio", true}, {"microphone", true}}
              .dump() +
          "\n");
  ASSERT_TRUE(p.waitForOutput(1, "\"started\"", 20s)) << p.outputSoFar();
  std::this_thread::sleep_for(4s);
  p.sendSignal(SIGKILL);
  EXPECT_EQ(p.wait(10s).signal, SIGKILL);

  ASSERT_EQ(probeStreams(out, "audio").size(), 3u);
  const int recordedMix = markedMixStream(out);
  ASSERT_EQ(recordedMix, 2) << "the file does not mark its mix";
  const double recordedLevel = levelDb(decodeAudioChannel(out, recordedMix));

  const json e = runMixdown(out);
  EXPECT_EQ(e["mixed"], true);
  EXPECT_EQ(e["audioTracks"], 1);
  EXPECT_EQ(e["inputTracks"], 2);
  // Whether the recorded mix reached the end of its sources depends on the
  // moment of the kill: kept whole, or made again from the sources.
  EXPECT_TRUE(e["mixFrom"] == "recording" || e["mixFrom"] == "sources") << e;
  EXPECT_GT(e.value("durationMs", 0), 2000) << e;

  ASSERT_EQ(probeStreams(out, "audio").size(), 1u);
  EXPECT_EQ(probeStreams(out, "video").size(), 1u);
  EXPECT_EQ(markedMixStream(out), 0);
  EXPECT_NEAR(levelDb(decodeAudioChannel(out, 0)), recordedLevel, 0.5);
  expectPlainFile(out);
}

// Sources at 440 and 660 Hz and a track marked as their mix at 1000 Hz (a
// stand-in that shows which tracks the result is made of).
TEST(MixdownMode, AMarkedMixIsKeptWhenItRunsToTheEndOfItsSourcesAndLeftOutOtherwise) {
  struct Case {
    const char* name;
    double mixSeconds;
    bool marked;
    bool fragmented;
    const char* mixFrom;
    int inputTracks;
    std::vector<double> heard, unheard;  // Hz
  } cases[] = {
      {"a whole mix in a killed recording", 2, true, true, "recording", 2, {1000}, {440, 660}},
      {"a mix that stopped early", 1.5, true, true, "sources", 2, {440, 660}, {1000}},
      // Only a fragmented file can be finished in place.
      {"a whole mix in a plain file", 2, true, false, "sources", 2, {440, 660}, {1000}},
      {"no mark", 2, false, true, "tracks", 3, {440, 660, 1000}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = dir.file("rec.mp4");
    makeFixture(file, {.videoSeconds = 2,
                       .tones = {Tone{.seconds = 2}, Tone{.frequency = 660, .seconds = 2},
                                 Tone{.frequency = 1000, .seconds = c.mixSeconds, .markedAsMix = c.marked}},
                       .fragmented = c.fragmented});
    const std::string videoBefore = videoPacketSums(file);

    const json e = runMixdown(file);
    EXPECT_EQ(e["mixed"], true);
    EXPECT_EQ(e["audioTracks"], 1);
    EXPECT_EQ(e["mixFrom"], c.mixFrom);
    EXPECT_EQ(e["inputTracks"], c.inputTracks);
    EXPECT_EQ(e["truncated"], false);
    EXPECT_NEAR(e.value("durationMs", 0), 2000, 50) << e;

    const std::vector<float> mixed = decodeAudioChannel(file, 0);
    for (double hz : c.heard) EXPECT_GT(tonePower(mixed, hz), 1e6) << hz << " Hz";
    for (double hz : c.unheard) EXPECT_LT(tonePower(mixed, hz), 1e4) << hz << " Hz";
    EXPECT_EQ(markedMixStream(file), 0);
    EXPECT_EQ(videoPacketSums(file), videoBefore);
    expectPlainFile(file);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
}

// A recording killed while a fragment was being written: everything before
// the cut is whole, and each track is mixed up to its last complete sample.
TEST(MixdownMode, AFileCutInsideItsLastFragmentIsMixedUpToTheCut) {
  TempDir dir;
  const std::string whole = dir.file("whole.mp4");
  // Fragments of half a second (a key frame every five frames at 10 fps).
  makeFixture(whole, {.videoSeconds = 3,
                      .tones = {Tone{.seconds = 3}, Tone{.frequency = 660, .seconds = 3},
                                Tone{.frequency = 1000, .seconds = 3, .markedAsMix = true}},
                      .fragmented = true});
  const std::vector<Mp4Box> boxes = mp4Boxes(whole);
  const auto lastFragment = std::find_if(boxes.rbegin(), boxes.rend(), [](const Mp4Box& b) { return b.type == "moof"; });
  ASSERT_NE(lastFragment, boxes.rend());
  const Mp4Box moof = *lastFragment;
  const Mp4Box mdat = *(lastFragment.base());
  ASSERT_EQ(mdat.type, "mdat");
  // The video's and the two sources' samples (the marked mix is not mixed).
  std::vector<ProbedPacket> samples;
  for (const char* stream : {"v:0", "a:0", "a:1"}) {
    const auto packets = probePackets(whole, stream);
    samples.insert(samples.end(), packets.begin(), packets.end());
  }
  ASSERT_GT(samples.size(), 100u);
  const ProbedPacket lastOfSecondSource = probePackets(whole, "a:1").back();
  // Where the samples that lie whole in the first `bytes` of the file end, in ms.
  auto wholeSamplesEnd = [&](uint64_t bytes) {
    double end = 0;
    for (const ProbedPacket& p : samples) {
      if (uint64_t(p.pos + p.size) <= bytes) end = std::max(end, (p.pts + p.duration) * 1000);
    }
    return end;
  };

  struct Case {
    const char* name;
    uint64_t cutTo;
  } cases[] = {
      {"inside the fragment's header", moof.offset + 20},
      {"at the end of its last sample table", moof.offset + moof.size - 4},
      {"inside the header of its media", mdat.offset + 4},
      {"inside its first video sample", mdat.offset + mdat.header + 100},
      {"inside the last sample of a source", uint64_t(lastOfSecondSource.pos + lastOfSecondSource.size / 2)},
      // The fragment's video and sources are whole; the last sample of the
      // mix, the last track, is not.
      {"inside the last sample of the mix", mdat.offset + mdat.size - 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LT(c.cutTo, fs::file_size(whole));
    const std::string file = dir.file("cut.mp4");
    fs::copy_file(whole, file, fs::copy_options::overwrite_existing);
    fs::resize_file(file, c.cutTo);

    const json e = runMixdown(file);
    EXPECT_EQ(e["mixed"], true);
    EXPECT_EQ(e["audioTracks"], 1);
    EXPECT_EQ(e["truncated"], true);
    EXPECT_EQ(e["final"], true);
    // A file cut short cannot be finished in place: its sources are mixed.
    EXPECT_EQ(e["mixFrom"], "sources");
    EXPECT_EQ(e["inputTracks"], 2);
    // Up to the last whole sample, within an AAC frame (21.3 ms): a track's
    // stated end and its last frame's decoded samples differ by that much.
    const double expected = wholeSamplesEnd(c.cutTo);
    EXPECT_NEAR(e.value("durationMs", 0.0), expected, 22) << e;
    const double decodedMs = 1000.0 * double(decodeAudioChannel(file, 0).size()) / 48000;
    EXPECT_NEAR(decodedMs, expected, 22);
    EXPECT_EQ(decodedVideoFrames(file), int(probePackets(file).size()));
    expectPlainFile(file);
  }
}

}  // namespace
}  // namespace vireo::test
