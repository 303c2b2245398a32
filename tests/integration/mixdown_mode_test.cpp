#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/process.h"
#include "tests/support/xvfb.h"
#include "tests/support/mix_fixtures.h"

namespace vireo::test {
namespace {

namespace fs = std::filesystem;

std::string probe(const std::string& path, const std::string& entries,
                  const std::string& select = "") {
  std::vector<std::string> args = {"/usr/bin/ffprobe", "-v", "error"};
  if (!select.empty()) args.insert(args.end(), {"-select_streams", select});
  args.insert(args.end(), {"-show_entries", entries, "-of", "compact=p=0:nk=1", path});
  ProcessResult r = runProcess(args);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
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

TEST(MixdownMode, FewerThanTwoAudioTracksLeaveTheFileAlone) {
  struct Case {
    const char* name;
    std::optional<Fixture> fixture;
    int audioTracks;
  } cases[] = {
      {"one audio track", Fixture{.tones = {Tone{}}}, 1},
      {"no audio track", Fixture{}, 0},
      {"missing file", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = dir.file("rec.mp4");
    if (c.fixture) makeFixture(file, *c.fixture);
    const std::string before = readFile(file);

    ProcessResult r = runProcess({vireoBinary(), "--mixdown", file});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    auto events = r.events();
    ASSERT_EQ(events.size(), 1u) << r.out;
    EXPECT_EQ(events[0], nlohmann::json::parse(R"({"ok":true,"out":")" + file +
                                               R"(","mixed":false,"audioTracks":)" +
                                               std::to_string(c.audioTracks) + R"(,"mixMs":0})"));
    EXPECT_EQ(readFile(file), before);
    EXPECT_EQ(fs::exists(file), c.fixture.has_value());
  }
}

TEST(MixdownMode, FailuresAreErrorEventsWithTheirExitCodes) {
  TempDir dir;
  const std::string noVideo = dir.file("sound.mp4");
  makeFixture(noVideo, {.video = false, .tones = {Tone{}, Tone{}}});
  const std::string before = readFile(noVideo);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    std::string message;
    std::string code;
  } cases[] = {
      {"no video track", {"--mixdown", noVideo}, 3, "mix failed: no video track", "mix-failed"},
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
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace vireo::test
