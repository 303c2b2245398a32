/*
 * Tests how a recorded MP4 becomes a final file, either finished without a mix or with its audio
 * tracks mixed into one. mixAudioTracks writes a temporary file beside the source and leaves the
 * source alone; replaceWithMix then renames that file over the source, so tests of the final mixed
 * file call the two in that order. Failures must leave the source as it was and no temporary file
 * behind. Results hold either a value or a MixError, and the tests assert which one before they
 * read it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "mixdown/mixdown.h"
#include "tests/support/mix_fixtures.h"
#include "tests/support/recording_fixture.h"
#include "tests/support/xvfb.h"

namespace vireo::Mixdown {
namespace {

namespace fs = std::filesystem;
using test::Fixture;
using test::makeFixture;
using test::Tone;

// Names of everything in a folder, hidden files included, so a forgotten temporary file with its
// leading dot shows up in a comparison.
std::vector<std::string> folderEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // The directory iterator gives entries in no fixed order; sorting makes two listings comparable.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(MixTempUrl, HiddenNameBesideTheSourceWithTheProcessId) {
  // The test runs in the same process as mixTempURL, so both see the same id. Only the last
  // extension is dropped: a.b.mov becomes .a.b.mix-, the id and .mp4.
  const std::string pid = std::to_string(::getpid());
  struct Case {
    const char* source;
    std::string temp;
  } cases[] = {
      {"/Users/a/rec.mp4", "/Users/a/.rec.mix-" + pid + ".mp4"},
      {"/tmp/a.b.mov", "/tmp/.a.b.mix-" + pid + ".mp4"},
      {"/tmp/plain", "/tmp/.plain.mix-" + pid + ".mp4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(mixTempURL(c.source).string(), c.temp);
  }
}

TEST(CountAudioTracks, CountsEveryAudioTrackAndZeroForUnreadableFiles) {
  test::TempDir dir;
  makeFixture(dir.file("three.mp4"), {.tones = {Tone{}, Tone{}, Tone{}}});
  // A track without samples still counts here, so this file gives 2, although the mix itself
  // leaves such a track out of inputTracks.
  makeFixture(dir.file("empty-second.mp4"),
              {.tones = {Tone{}, Tone{.empty = true}}, .fragmented = true});
  makeFixture(dir.file("video-only.mp4"), {});
  {
    // The enclosing block closes the stream, so the text is on disk before the file is counted.
    std::ofstream text(dir.file("text.mp4"));
    text << "not a movie\n";
  }
  struct Case {
    const char* name;
    int count;
  } cases[] = {
      {"three.mp4", 3}, {"empty-second.mp4", 2}, {"video-only.mp4", 0},
      {"text.mp4", 0},  {"missing.mp4", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(countAudioTracks(dir.file(c.name)), c.count);
  }
}

// How each file is found, and what finishing it without a mix leaves.
TEST(FinishWithoutMix, MakesAnUnfinishedFileFinalAndRefusesOneWithNothingToKeep) {
  test::TempDir dir;
  const std::string fragmented = dir.file("fragmented.mp4");
  makeFixture(fragmented, {.videoSeconds = 2, .tones = {Tone{.seconds = 2}}, .fragmented = true});
  const std::vector<test::Mp4Box> boxes = test::mp4Boxes(fragmented);
  // The cases below cut the file by box index, which works only if the movie box comes second and
  // the first fragment header third.
  ASSERT_EQ(boxes[1].type, "moov");
  ASSERT_EQ(boxes[2].type, "moof");
  // The last fragment: a fragment header and its media (a fragment index may follow).
  size_t last = boxes.size() - 1;
  while (last > 0 && boxes[last].type != "mdat") --last;
  ASSERT_EQ(boxes[last - 1].type, "moof");
  // Cutting at offset + 12 keeps a header box's 8 bytes of size and type and 4 bytes of its
  // content, so the box is begun but not whole. Cutting at offset + size / 2 of the media box
  // leaves its header box whole and half its media.
  const test::Mp4Box lastHeader = boxes[last - 1], lastMedia = boxes[last];
  // The cases are all prefixes of these bytes, so they differ only in where the recording stops.
  const std::string whole = test::readFile(fragmented);

  struct Case {
    const char* name;
    std::string content;
    FileStatus before;
    std::string error;  // empty: finished, and then final
    bool truncated = false;
  } cases[] = {
      {"fragments whole to the end", whole, {.audioTracks = 1, .fragmented = true}, ""},
      {"cut inside its last fragment's media", whole.substr(0, lastMedia.offset + lastMedia.size / 2),
       {.audioTracks = 1, .fragmented = true, .cutShort = true}, "", true},
      {"cut inside its last fragment's header", whole.substr(0, lastHeader.offset + 12),
       {.audioTracks = 1, .fragmented = true, .cutShort = true}, "", true},
      // Killed before its first fragment: tracks described, no sample, and
      // finished in place as such.
      {"no fragment yet", whole.substr(0, boxes[1].offset + boxes[1].size), {.audioTracks = 1, .fragmented = true},
       ""},
      // Nothing whole to copy.
      {"cut inside its first fragment's header", whole.substr(0, boxes[2].offset + 12),
       {.audioTracks = 1, .fragmented = true, .cutShort = true}, "no samples to keep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.file("rec.mp4");
    // The folder is shared by the cases, so each one truncates and rewrites rec.mp4. The unnamed
    // stream closes at the end of the statement, before the status is read.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;

    auto status = readFileStatus(file);
    // The text after the assertion is evaluated only when it fails, which is when the variant
    // holds the MixError that is read here.
    ASSERT_TRUE(std::holds_alternative<FileStatus>(status)) << std::get<MixError>(status).description;
    const FileStatus found = std::get<FileStatus>(status);
    EXPECT_EQ(found.audioTracks, c.before.audioTracks);
    EXPECT_EQ(found.fragmented, c.before.fragmented);
    EXPECT_EQ(found.cutShort, c.before.cutShort);
    // Holds for the uncut file too: being fragmented is enough to keep a file from being final.
    EXPECT_FALSE(found.isFinal());

    MixResult result = finishWithoutMix(file);
    if (!c.error.empty()) {
      ASSERT_TRUE(std::holds_alternative<MixError>(result));
      EXPECT_EQ(std::get<MixError>(result).description, c.error);
      // A refused file has to keep its bytes exactly, including the part after the last whole box.
      EXPECT_EQ(test::readFile(file), c.content);
    } else {
      ASSERT_TRUE(std::holds_alternative<Output>(result)) << std::get<MixError>(result).description;
      // Among the files that can be finished, truncated is expected just where the status said
      // cutShort: a file with no fragment yet loses nothing.
      EXPECT_EQ(std::get<Output>(result).truncated, c.truncated);
      // Reads the same path again with no replaceWithMix in between, so finishWithoutMix itself
      // must have put the final file in place.
      auto after = readFileStatus(file);
      ASSERT_TRUE(std::holds_alternative<FileStatus>(after)) << std::get<MixError>(after).description;
      EXPECT_TRUE(std::get<FileStatus>(after).isFinal());
      EXPECT_EQ(std::get<FileStatus>(after).audioTracks, 1);
    }
    // Checked after success and refusal alike: only the original fixture and the file worked on
    // may remain.
    EXPECT_EQ(folderEntries(dir.path()), (std::vector<std::string>{"fragmented.mp4", "rec.mp4"}));
  }
}

TEST(MixAudioTracks, MixesTwoTracksIntoOneAacTrackAndKeepsTheVideoPackets) {
  test::TempDir dir;
  const std::string source = dir.file("rec.mp4");
  // A stereo 44.1 kHz track and a mono 48 kHz one, fragmented like a recording.
  makeFixture(source, {.videoSeconds = 2,
                       .tones = {Tone{.seconds = 2, .channels = 2, .sampleRate = 44100},
                                 Tone{.frequency = 660, .seconds = 1.5}},
                       .fragmented = true});
  const std::string before = test::readFile(source);
  // Taken before the mix and compared after the rename, to show that the video packets were
  // carried over and not encoded anew.
  const std::string videoBefore = test::videoPacketSums(source);
  auto progress = std::make_shared<Progress>();
  // Starts below zero, so the later check for a value above 0 passes only if the mix has reported
  // progress through the shared object.
  progress->last = -1;

  MixResult result = mixAudioTracks(source, progress);
  ASSERT_TRUE(std::holds_alternative<Output>(result)) << std::get<MixError>(result).description;
  const Output& output = std::get<Output>(result);
  EXPECT_EQ(output.temp, mixTempURL(source));
  EXPECT_EQ(output.inputTracks, 2);
  EXPECT_EQ(output.limitedSamples, 0);
  EXPECT_GE(output.ms, 0);
  EXPECT_GT(progress->last, 0);
  EXPECT_EQ(test::readFile(source), before);  // nothing touches the source before the rename

  // An empty optional means the rename worked; from here on the source path names the mixed file.
  ASSERT_EQ(replaceWithMix(source, output), std::nullopt);
  EXPECT_FALSE(fs::exists(output.temp));
  EXPECT_EQ(test::streamSummary(source),
            (std::vector<std::string>{"h264|video", "aac|audio|48000|2"}));
  EXPECT_EQ(countAudioTracks(source), 1);
  EXPECT_EQ(test::videoPacketSums(source), videoBefore);
}

// Video packets as a player times them: start and duration in seconds. A
// fragmented source's demuxer gives durations only as the step from the
// packet before, so they are taken as the step to the next packet, the last
// one's up to the end of its track.
std::vector<std::pair<double, double>> videoTimes(const std::string& path) {
  auto packets = test::probePackets(path);
  auto streams = test::probeStreams(path, "video");
  // An ASSERT cannot be used in a function that returns a value, so the count is only expected and
  // the empty case returns on its own below.
  EXPECT_EQ(streams.size(), 1u);
  if (streams.empty()) return {};
  const double end = std::stod(streams[0].value("start_time", "0")) + std::stod(streams[0].value("duration", "0"));
  std::vector<std::pair<double, double>> times;
  for (size_t i = 0; i < packets.size(); ++i) {
    // The step is a true duration only while packets come in presentation order. For 50 frames at
    // 30 fps with an end of 2.5, the last packet starts near 1.633 and gets about 0.867 seconds.
    const double next = i + 1 < packets.size() ? packets[i + 1].pts : end;
    times.emplace_back(packets[i].pts, next - packets[i].pts);
  }
  return times;
}

TEST(MixAudioTracks, TheMixKeepsTheRecordingsVideoTimesAndEndsWhereItEnds) {
  // Both cases run at 30 fps: 60 frames fill 2.0 seconds exactly, while 50 frames fill about
  // 1.667, so the last one has to stay on screen until 2.5.
  struct Case {
    const char* name;
    int frames;
    double end;
  } cases[] = {
      {"30 fps finished at 2000 ms", 60, 2.0},
      {"a still screen after the last frame", 50, 2.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string source = dir.file("rec.mp4");
    test::writeRecording(source, test::Recording{
                                     .fps = 30,
                                     .frames = c.frames,
                                     .end = c.end,
                                     .tones = {test::RecordedTone{.channels = 2, .until = c.end},
                                               test::RecordedTone{.channels = 1, .frequency = 660, .until = c.end}},
                                 });
    const auto before = videoTimes(source);
    ASSERT_EQ(int(before.size()), c.frames);
    // Makes sure the recording itself ends where the case says, so that a later mismatch points to
    // the mix.
    ASSERT_NEAR(before.back().first + before.back().second, c.end, 2e-6);

    MixResult result = mixAudioTracks(source);
    ASSERT_TRUE(std::holds_alternative<Output>(result)) << std::get<MixError>(result).description;
    ASSERT_EQ(replaceWithMix(source, std::get<Output>(result)), std::nullopt);

    // The demuxer reads a whole-file track's durations from its table, so
    // here the reported ones are compared as they are.
    auto packets = test::probePackets(source);
    // Has to stop the test on a mismatch, because the loop below indexes before with positions
    // from packets.
    ASSERT_EQ(packets.size(), before.size());
    for (size_t i = 0; i < packets.size(); ++i) {
      SCOPED_TRACE(i);
      // Times print with six decimals; a tick is 11 microseconds.
      EXPECT_NEAR(packets[i].pts, before[i].first, 2e-6);
      EXPECT_NEAR(packets[i].duration, before[i].second, 2e-6);
    }
    auto video = test::probeStreams(source, "video");
    ASSERT_EQ(video.size(), 1u);
    // The video track counts 90000 ticks a second, so an end of 2.5 seconds is 225000 ticks.
    EXPECT_EQ(video[0].value("duration_ts", 0), std::llround(c.end * 90000));
    // The mixed audio ends with the video, and so does the file.
    const double sample = 1.0 / 48000;
    nlohmann::json info = test::probeFile(source);
    // A missing time becomes NaN, which fails the comparisons below; a default of 0 could pass for
    // a real start time.
    auto endOf = [](const nlohmann::json& o) {
      return std::stod(o.value("start_time", "nan")) + std::stod(o.value("duration", "nan"));
    };
    EXPECT_NEAR(endOf(info["format"]), c.end, sample) << info["format"].dump();
    auto audio = test::probeStreams(source, "audio");
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_NEAR(endOf(audio[0]), c.end, sample) << audio[0].dump();
  }
}

TEST(MixAudioTracks, InputTracksAndLimitedSamples) {
  // The limiter's threshold is 0.8. Two tones of 0.2 add up to 0.4 at most and pass unchanged, two
  // equal ones of 0.9 reach 1.8, and a single one of 0.9 is already limited without a second
  // track.
  struct Case {
    const char* name;
    Fixture fixture;
    int64_t inputTracks;
    bool limited;
  } cases[] = {
      {"two quiet tones stay under the threshold",
       {.tones = {Tone{.amplitude = 0.2}, Tone{.amplitude = 0.2, .frequency = 550}}},
       2,
       false},
      {"two loud tones in phase are limited",
       {.tones = {Tone{.amplitude = 0.9}, Tone{.amplitude = 0.9}}},
       2,
       true},
      {"an empty second track is left out",
       {.tones = {Tone{.amplitude = 0.9}, Tone{.empty = true}}, .fragmented = true},
       1,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string source = dir.file("rec.mp4");
    makeFixture(source, c.fixture);
    MixResult result = mixAudioTracks(source);
    ASSERT_TRUE(std::holds_alternative<Output>(result)) << std::get<MixError>(result).description;
    const Output& output = std::get<Output>(result);
    EXPECT_EQ(output.inputTracks, c.inputTracks);
    if (c.limited) {
      // Every left and right value above 0.8: far more than a few.
      EXPECT_GT(output.limitedSamples, 1000);
    } else {
      EXPECT_EQ(output.limitedSamples, 0);
    }
  }
}

TEST(MixAudioTracks, FailuresLeaveTheSourceAndTheFolderAsTheyWere) {
  struct Case {
    const char* name;
    std::optional<Fixture> fixture;  // none: the file does not exist
    std::string error;               // the whole text, or its start when it ends in "*"
  } cases[] = {
      {"no video", Fixture{.video = false, .tones = {Tone{}, Tone{}}}, "no video track"},
      {"only empty audio tracks",
       Fixture{.tones = {Tone{.empty = true}, Tone{.empty = true}}, .fragmented = true},
       "no audio samples to mix"},
      {"no audio", Fixture{}, "no audio samples to mix"},
      {"audio tracks that promise samples but decode none (cut short)",
       Fixture{.tones = {Tone{}, Tone{}}, .fragmented = true, .cutTo = 5000}, "no audio samples to mix"},
      {"missing file", std::nullopt, "cannot open *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string source = dir.file("rec.mp4");
    if (c.fixture) makeFixture(source, *c.fixture);
    const std::string before = test::readFile(source);
    // Listed before the mix, so a leftover temporary file shows up as an extra name. For the
    // missing source the list starts empty and has to stay empty.
    const auto entries = folderEntries(dir.path());

    MixResult result = mixAudioTracks(source);
    ASSERT_TRUE(std::holds_alternative<MixError>(result));
    const std::string& text = std::get<MixError>(result).description;
    if (c.error.back() == '*') {
      // With position 0 the reverse search can match only at the start of the text. The star is
      // cut off first, so "cannot open *" accepts whatever follows "cannot open ".
      EXPECT_EQ(text.rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << text;
    } else {
      EXPECT_EQ(text, c.error);
    }
    EXPECT_EQ(test::readFile(source), before);
    EXPECT_EQ(folderEntries(dir.path()), entries);
  }
}

TEST(MixAudioTracks, RemovesAStaleTemporaryFileInsteadOfWritingThroughIt) {
  test::TempDir dir;
  const std::string source = dir.file("rec.mp4");
  makeFixture(source, {.tones = {Tone{}, Tone{}}});
  const std::string victim = dir.file("victim.txt");
  { std::ofstream(victim) << "keep me\n"; }
  // A leftover link where the temporary file goes: following it would
  // overwrite another file.
  fs::create_symlink(victim, mixTempURL(source));

  MixResult result = mixAudioTracks(source);
  ASSERT_TRUE(std::holds_alternative<Output>(result)) << std::get<MixError>(result).description;
  EXPECT_EQ(test::readFile(victim), "keep me\n");
  // symlink_status looks at the link itself. A status that follows links would call a leftover
  // link to victim.txt a regular file as well, and the check would prove nothing.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(mixTempURL(source))));
}

TEST(ReplaceWithMix, AFailedRenameKeepsTheSourceAndRemovesTheTemporaryFile) {
  test::TempDir dir;
  test::TempDir other;  // elsewhere on the same file system
  // The cross-device case needs a second file system; where this folder does not exist the case is
  // passed over.
  const bool shmAvailable = fs::is_directory("/dev/shm");
  struct Case {
    const char* name;
    bool sourceIsFolder;
    std::string tempFolder;
    int errorNumber;
  } cases[] = {
      // The path to replace is a folder with something in it.
      {"target is a folder", true, dir.path(), EISDIR},
      // The temporary file on another file system cannot be renamed over.
      {"other file system", false, "/dev/shm", EXDEV},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.errorNumber == EXDEV && !shmAvailable) continue;
    // The cases share one folder, so a folder and a file need different names.
    const std::string source = dir.file(std::string("src-") + (c.sourceIsFolder ? "dir" : "file"));
    if (c.sourceIsFolder) {
      fs::create_directory(source);
      // The content shows afterwards that the failed rename left the folder and what is in it
      // alone.
      std::ofstream(source + "/inside") << "x";
    } else {
      std::ofstream(source) << "the recording";
    }
    Output output;
    // No mix runs here, so the temporary file is made by hand. The process id keeps test processes
    // running at the same time from using the same name in a shared folder.
    output.temp = c.tempFolder + "/.mixdown-test-" + std::to_string(::getpid()) + ".mp4";
    std::ofstream(output.temp) << "the mix";

    auto error = replaceWithMix(source, output);
    ASSERT_TRUE(error.has_value());
    // The message carries the system's own text for the error: EISDIR for a file renamed onto a
    // folder, EXDEV for a rename between file systems.
    EXPECT_EQ(error->description, std::string("rename failed: ") + std::strerror(c.errorNumber));
    // replaceWithMix removes the temporary file itself when the rename fails, so its caller has
    // nothing to clean up.
    EXPECT_FALSE(fs::exists(output.temp));
    if (c.sourceIsFolder) {
      EXPECT_EQ(test::readFile(source + "/inside"), "x");
    } else {
      EXPECT_EQ(test::readFile(source), "the recording");
    }
  }
}

}  // namespace
}  // namespace vireo::Mixdown
