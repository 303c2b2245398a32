/*
 * Damages generated MP4 files in place and checks that checkMp4Tables names the table box whose
 * entry count the file cannot hold, while sound, foreign and unreadable files give an empty
 * message. A fixture is written to disk, patchFile overwrites 32-bit fields in it, and the check
 * then reads the same path. The last test runs the whole mix on such a file and requires the same
 * message, an unchanged source and little memory growth.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <string>
#include <vector>

#include "mixdown/mixdown.h"
#include "platform/ffmpeg/big_endian.h"
#include "platform/ffmpeg/mp4_table_check.h"
#include "tests/support/mix_fixtures.h"
#include "tests/support/xvfb.h"

namespace vireo {
namespace {

using test::Fixture;
using test::Tone;

// A change to the first box of `type` in the file: its 32-bit field `field`
// after the type (field 0 holds the version and flags) becomes `value`.
struct Patch {
  std::string type;
  size_t field;
  uint32_t value;
};

void patchFile(const std::string& path, const std::vector<Patch>& patches) {
  std::string bytes = test::readFile(path);
  for (const Patch& p : patches) {
    const size_t at = bytes.find(p.type);
    // A missing type ends only this helper, before the file is rewritten; the calling test carries
    // on with the file as it was.
    ASSERT_NE(at, std::string::npos) << p.type;
    // Fields are counted from behind the four type bytes: field 1 of trun is written at + 8, past
    // the version and flags, where the sample count is.
    writeBe32(reinterpret_cast<uint8_t*>(bytes.data()) + at + 4 + 4 * p.field, p.value);
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Peak resident memory of the process, in kilobytes on Linux. The peak never falls, so the
// difference of two calls shows only growth beyond the earlier peak.
long peakRssKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

constexpr uint32_t kHuge = 50000000;  // 50 million samples

TEST(Mp4TableCheck, RefusesTablesThatClaimMoreEntriesThanTheFileHolds) {
  const Fixture fragmented{.tones = {Tone{}, Tone{}}, .fragmented = true};
  const Fixture plain{.tones = {Tone{}}};
  const auto tooMany = [](const std::string& type) {
    return "the '" + type + "' box lists 50000000 entries, more than the file holds";
  };
  struct Case {
    const char* name;
    Fixture fixture;
    std::vector<Patch> patches;
    std::string error;  // empty: the file passes
  } cases[] = {
      {"a recorder-style fragmented file", fragmented, {}, ""},
      {"a file with its sample tables in the movie box", plain, {}, ""},
      // Flags 0: no per-sample fields, every sample of the default size.
      {"a fragment run of default-sized samples", fragmented, {{"trun", 0, 0}}, ""},
      {"a fragment run with per-sample fields and a huge count", fragmented, {{"trun", 1, kHuge}},
       tooMany("trun")},
      {"a fragment run of default-sized samples and a huge count", fragmented,
       {{"trun", 0, 0}, {"trun", 1, kHuge}}, tooMany("trun")},
      {"one size of one byte for every sample", plain, {{"stsz", 1, 1}}, ""},
      {"one size for a huge count", plain, {{"stsz", 1, 1}, {"stsz", 2, kHuge}}, tooMany("stsz")},
      {"sizes per sample past the box", plain, {{"stsz", 2, kHuge}}, tooMany("stsz")},
      {"sample-to-chunk entries past the box", plain, {{"stsc", 1, kHuge}}, tooMany("stsc")},
      {"chunk offsets past the box", plain, {{"stco", 1, kHuge}}, tooMany("stco")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string file = dir.file("rec.mp4");
    test::makeFixture(file, c.fixture);
    patchFile(file, c.patches);
    EXPECT_EQ(checkMp4Tables(file), c.error);
  }
}

TEST(Mp4TableCheck, UnreadableAndForeignFilesPass) {
  test::TempDir dir;
  { std::ofstream(dir.file("text.mp4")) << "not a movie\n"; }
  { std::ofstream(dir.file("empty.mp4")); }
  // A box that claims far more than the file, with a table inside it.
  std::string lying = std::string("\xff\xff\xff\xf0moov", 8) + std::string("\x00\x00\x00\x10stco", 8);
  // Fills up the 16 bytes the inner box claims: 8 of size and type, then version, flags and an
  // entry count of 0. The outer box claims 4294967280 bytes in a file of 24.
  lying += std::string(8, '\0');
  { std::ofstream(dir.file("lying.mp4"), std::ios::binary) << lying; }
  for (const char* name : {"text.mp4", "empty.mp4", "missing.mp4", "lying.mp4"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(checkMp4Tables(dir.file(name)), "");
  }
}

TEST(Mp4TableCheck, ADamagedFragmentFailsTheMixFastWithoutHugeAllocations) {
  test::TempDir dir;
  const std::string source = dir.file("rec.mp4");
  test::makeFixture(source, {.tones = {Tone{}, Tone{}}, .fragmented = true});
  patchFile(source, {{"trun", 0, 0}, {"trun", 1, kHuge}});
  const std::string before = test::readFile(source);
  // Read after the fixture is built and patched, so the memory used for that is already part of
  // the starting peak.
  const long peakBefore = peakRssKb();

  const Mixdown::MixResult result = Mixdown::mixAudioTracks(source);

  ASSERT_TRUE(std::holds_alternative<Mixdown::MixError>(result));
  EXPECT_EQ(std::get<Mixdown::MixError>(result).description,
            "cannot open " + source + ": the 'trun' box lists 50000000 entries, more than the file holds");
  EXPECT_EQ(test::readFile(source), before);
  // The reader's index for 268 million samples would take gigabytes.
  EXPECT_LT(peakRssKb() - peakBefore, 100 * 1024);
}

}  // namespace
}  // namespace vireo
