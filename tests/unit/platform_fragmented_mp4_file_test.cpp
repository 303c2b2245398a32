// Fragmented MP4 files made by the ffmpeg command line, finished in place as
// plain MP4 files: ffprobe must read the same packets (times, sizes, key
// flags) from the plain file as from the fragmented one, however the
// fragments were cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/ffmpeg/fragmented_mp4_file.h"
#include "tests/support/media_probe.h"
#include "tests/support/process.h"
#include "tests/support/xvfb.h"

namespace vireo {
namespace {

// Three seconds of a test picture at 30 fps and a tone, muxed as fragments
// with `options` (video codec settings and fragmentation).
void makeFragmented(const std::string& path, const std::vector<std::string>& options) {
  std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                   "testsrc=s=160x120:r=30:d=3", "-f", "lavfi", "-i",
                                   "sine=f=440:sample_rate=48000:d=3", "-c:v", "libx264", "-c:a", "aac"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(path);
  test::ProcessResult r = test::runProcess(argv);
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

std::string bytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The same packets at the same times; in the plain file their bytes are
// `shift` bytes further on.
void expectSamePackets(const std::string& fragmented, const std::string& plain, const std::string& stream,
                       int64_t shift = 0) {
  SCOPED_TRACE(stream);
  const auto before = test::probePackets(fragmented, stream);
  const auto after = test::probePackets(plain, stream);
  ASSERT_FALSE(before.empty());
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) {
    SCOPED_TRACE("packet " + std::to_string(i));
    EXPECT_DOUBLE_EQ(after[i].pts, before[i].pts);
    EXPECT_DOUBLE_EQ(after[i].dts, before[i].dts);
    EXPECT_EQ(after[i].size, before[i].size);
    EXPECT_EQ(after[i].key, before[i].key);
    EXPECT_EQ(after[i].pos, before[i].pos + shift);
  }
}

TEST(FragmentedMp4File, APlainFileHoldsTheSamePacketsAsTheFragments) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    uint64_t followStep;  // bytes the file grows between reads; 0: all at the end
  } cases[] = {
      {"fragments at key frames, read as the file grows",
       {"-bf", "0", "-g", "30", "-movflags", "frag_keyframe+empty_moov+default_base_moof"}, 997},
      // A fragment closed by time starts wherever it falls, mostly on
      // frames that are not sync samples, and holds a few samples of each
      // track.
      {"short fragments cut by time, not at key frames",
       {"-bf", "0", "-g", "45", "-movflags", "empty_moov+default_base_moof", "-frag_duration", "300000"}, 0},
      // Frame reordering: composition offsets on every frame.
      {"B-frames", {"-bf", "2", "-g", "30", "-movflags", "frag_keyframe+empty_moov"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string fragmented = dir.file("fragmented.mp4");
    const std::string plain = dir.file("plain.mp4");
    makeFragmented(fragmented, c.options);
    std::filesystem::copy_file(fragmented, plain);
    const std::vector<std::string> original = test::topLevelBoxes(plain);
    ASSERT_GT(std::count(original.begin(), original.end(), "moof"), 2);

    FragmentedMp4File file(plain);
    const uint64_t size = std::filesystem::file_size(plain);
    if (c.followStep > 0) {
      for (uint64_t written = 0; written < size; written += c.followStep) file.follow(written);
    }
    EXPECT_EQ(file.finish(), "");

    const std::vector<std::string> boxes = test::topLevelBoxes(plain);
    EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moof"), 0);
    EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moov"), 1);
    expectSamePackets(fragmented, plain, "v:0");
    expectSamePackets(fragmented, plain, "a:0");
    EXPECT_EQ(test::decodedVideoFrames(plain), 90);
  }
}

// Copies a fragmented file with `hole` more bytes (a sparse free box)
// between the movie box and the first fragment. Fragments that address
// their data from their own start stay valid; the fragment index at the end
// (absolute offsets) is left out.
void copyWithHole(const std::string& from, const std::string& to, uint64_t hole) {
  const std::string in = bytesOf(from);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  size_t at = 0;
  bool holeWritten = false;
  while (at + 8 <= in.size()) {
    auto byte = [&](size_t i) { return uint64_t(uint8_t(in[at + i])); };
    const uint64_t size = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    const std::string type = in.substr(at + 4, 4);
    ASSERT_GE(size, 8u);
    if (type == "moof" && !holeWritten) {
      const uint64_t freeSize = 16 + hole;
      std::string header = std::string("\0\0\0\1free", 8);
      for (int i = 7; i >= 0; --i) header.push_back(char(freeSize >> (8 * i)));
      out << header;
      out.seekp(std::streamoff(hole), std::ios::cur);
      holeWritten = true;
    }
    if (type != "mfra") out.write(in.data() + at, std::streamsize(size));
    at += size;
  }
  ASSERT_TRUE(out.good());
}

// Past 4 GiB chunk offsets need 64 bits and the media data box that covers
// the fragments a 64-bit size.
TEST(FragmentedMp4File, ChunksPastFourGigabytesKeepTheirPlace) {
  test::TempDir dir;
  const std::string fragmented = dir.file("fragmented.mp4");
  const std::string far = dir.file("far.mp4");
  makeFragmented(fragmented, {"-bf", "0", "-g", "30", "-movflags", "frag_keyframe+empty_moov+default_base_moof"});
  const uint64_t hole = 5ull << 30;
  copyWithHole(fragmented, far, hole);
  // The same packets, only further on (the free box's header is 16 bytes).
  expectSamePackets(fragmented, far, "v:0", int64_t(hole) + 16);

  EXPECT_EQ(FragmentedMp4File(far).finish(), "");
  const std::vector<std::string> boxes = test::topLevelBoxes(far);
  EXPECT_EQ(boxes, (std::vector<std::string>{"ftyp", "free", "mdat", "moov"}));
  expectSamePackets(fragmented, far, "v:0", int64_t(hole) + 16);
  expectSamePackets(fragmented, far, "a:0", int64_t(hole) + 16);
}

TEST(FragmentedMp4File, AFileCutShortStaysAsItWas) {
  test::TempDir dir;
  const std::string path = dir.file("cut.mp4");
  makeFragmented(path, {"-bf", "0", "-g", "30", "-movflags", "frag_keyframe+empty_moov+default_base_moof"});
  // Killed in the middle of writing its last fragment.
  std::filesystem::resize_file(path, std::filesystem::file_size(path) - 5000);
  const std::string before = bytesOf(path);

  EXPECT_NE(FragmentedMp4File(path).finish(), "");
  EXPECT_EQ(bytesOf(path), before);
  EXPECT_GE(test::decodedVideoFrames(path), 60);
}

}  // namespace
}  // namespace vireo
