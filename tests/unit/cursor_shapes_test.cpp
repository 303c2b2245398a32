/*
 * Checks how a cursor image becomes an entry in the shape list of a recording. CursorShapes first
 * looks in its caches, then makes a fingerprint, which matchStandard compares with the platform's
 * standard cursors; an image that matches none gets an id from its hash and, if a folder is given,
 * a PNG file there. The tests go from the hashes and the area scaler up to matching, caching,
 * fallbacks, file writing and the JSON object. The images are small drawings made in code, and two
 * tests capture diagnostics through a pipe.
 */
#include "cursor/cursor_shapes.h"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "common/diagnostic_line.h"
#include "cursor/area_scaler.h"
#include "platform/fake/fake_cursor_service.h"
#include "tests/support/process.h"
#include "tests/support/xvfb.h"

namespace vireo {
namespace {

constexpr uint32_t kWhite = 0xffffffff;
constexpr uint32_t kBlack = 0xff000000;
constexpr uint32_t kClear = 0x00000000;

// A 24 × 24 arrow: black outline, white inside, tip at the top-left.
std::vector<uint32_t> arrowPixels() {
  std::vector<uint32_t> p(24 * 24, kClear);
  for (int y = 0; y < 20; ++y) {
    // Every two rows add a column: row 8 spans x 0 to 5. The + 2 below moves the left edge to
    // column 2, which is why the matching hot spot is {2, 0}.
    for (int x = 0; x <= y / 2 + 1; ++x) {
      const bool edge = x == 0 || x >= y / 2 || y == 19;
      p[size_t(y * 24 + x + 2)] = edge ? kBlack : kWhite;
    }
  }
  return p;
}

// A vertical bar with serifs, like a text cursor.
std::vector<uint32_t> beamPixels() {
  std::vector<uint32_t> p(24 * 24, kClear);
  for (int y = 3; y < 21; ++y) p[size_t(y * 24 + 12)] = kBlack;
  // Seven columns, 9 to 15, are centred on the stem at 12. Rows 3 and 20 are the stem's first and
  // last.
  for (int x = 9; x < 16; ++x) p[size_t(3 * 24 + x)] = p[size_t(20 * 24 + x)] = kBlack;
  return p;
}

// A filled disc: a shape no standard resembles.
std::vector<uint32_t> discPixels(uint32_t colour) {
  std::vector<uint32_t> p(20 * 20, kClear);
  for (int y = 0; y < 20; ++y) {
    for (int x = 0; x < 20; ++x) {
      // The centre of 20 pixels lies between 9 and 10, hence 9.5; 64 is a radius of 8 squared.
      if ((x - 9.5) * (x - 9.5) + (y - 9.5) * (y - 9.5) <= 64) p[size_t(y * 20 + x)] = colour;
    }
  }
  return p;
}

std::shared_ptr<FakeCursorService> standardService() {
  auto service = std::make_shared<FakeCursorService>();
  service->standards = {
      {"arrow", makeCursor(24, 24, {2, 0}, arrowPixels())},
      {"iBeam", makeCursor(24, 24, {12, 12}, beamPixels())},
  };
  return service;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// With no input the hash is the offset basis itself, so the first row checks the starting value
// and the others the byte step.
TEST(CursorHash, Fnv1aMatchesPublishedVectors) {
  struct Case {
    const char* input;
    uint64_t hash;
  } cases[] = {
      {"", 0xcbf29ce484222325ull},
      {"a", 0xaf63dc4c8601ec8cull},
      {"foobar", 0x85944171f73967e8ull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(fnv1a(c.input, std::strlen(c.input)), c.hash);
  }
}

TEST(CursorHash, MixingFeedsEightBytesLeastSignificantFirst) {
  // -2 in two's complement has fe as its lowest byte and ff in the other seven. The second value
  // has eight different bytes, so a wrong order would show, and the start of 12345 checks that
  // mixing continues from a given hash.
  const uint8_t minusTwo[8] = {0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(mixInteger(kFnvOffsetBasis, -2), fnv1a(minusTwo, 8));
  const uint8_t value[8] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(mixInteger(12345, 0x0102030405060708), fnv1a(value, 8, 12345));
}

// The top 16 bits are dropped: ffff123456789abc keeps 123456789abc. Small hashes are padded with
// zeros so the id has a fixed length.
TEST(CursorHash, CustomIdIsLow48BitsAsTwelveHexDigits) {
  struct Case {
    uint64_t hash;
    const char* id;
  } cases[] = {
      {0xabcd, "custom-00000000abcd"},
      {0xffff123456789abcull, "custom-123456789abc"},
      {0, "custom-000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(customShapeId(c.hash), c.id);
  }
}

TEST(CursorHash, FingerprintFeedsAlphaThenLumaThenRoundedGeometry) {
  // Top half opaque black, bottom half clear, at the raster's own size so no
  // resampling is involved.
  std::vector<uint32_t> pixels(24 * 24, kClear);
  std::fill(pixels.begin(), pixels.begin() + 24 * 12, kBlack);
  const auto fp = makeFingerprint(*makeCursor(24, 24, {2.25, 3.75}, pixels));
  ASSERT_TRUE(fp);

  // Rebuilds the byte stream by hand: an alpha and a luma byte for each of the 24 x 24 = 576
  // samples. The first 288 are the opaque top half, where 255 / 16 gives 15.
  std::vector<uint8_t> fed;
  for (int i = 0; i < 576; ++i) {
    fed.push_back(i < 288 ? 15 : 0);  // alpha / 16
    fed.push_back(0);                 // luma / 16 (black or nothing)
  }
  uint64_t expected = fnv1a(fed.data(), fed.size());
  for (int64_t v : {5, 8, 48, 48}) expected = mixInteger(expected, v);  // 2 × (2.25, 3.75, 24, 24), halves away
  EXPECT_EQ(fp->hash, expected);
  EXPECT_FLOAT_EQ(fp->alpha[0], 1.0f);
  EXPECT_FLOAT_EQ(fp->alpha[575], 0.0f);
  EXPECT_DOUBLE_EQ(fp->hot.x, 2.25 / 24);
  EXPECT_DOUBLE_EQ(fp->hot.y, 3.75 / 24);
}

// The hot spot is multiplied by 4 and cut to an integer, so positions in the same quarter-point
// step share a hash. An object without an image has no hash.
TEST(CursorHash, QuickHashTruncatesScaledHotSpot) {
  const auto pixels = arrowPixels();
  const auto at = [&](double hotX) { return quickHash(*makeCursor(24, 24, {hotX, 0}, pixels)); };
  EXPECT_EQ(at(2.1), at(2.2));  // 8.4 and 8.8 both give 8
  EXPECT_NE(at(2.2), at(2.3));  // 8.8 and 9.2
  EXPECT_FALSE(quickHash(CursorObject{}));
}

// Each output pixel is the mean of the source area it covers, in RGBA byte order. From 3 to 2, an
// output pixel covers 1.5 source pixels: the second takes half a black and one blue pixel, 255 /
// 1.5 = 170. From 2 to 3, the middle takes equal parts of 255 and 0, and 127.5 rounds to 128. A
// pixel count that does not fit the size gives an empty result.
TEST(AreaScaler, AveragesCoveredAreaAndRounds) {
  struct Case {
    const char* name;
    std::vector<uint32_t> src;
    int srcW, srcH, dstW, dstH;
    std::vector<uint8_t> rgba;
  } cases[] = {
      {"same size copies", {0xff102030, 0x80404040}, 2, 1, 2, 1,
       {0x10, 0x20, 0x30, 0xff, 0x40, 0x40, 0x40, 0x80}},
      {"2x2 block halves to its mean, .5 rounds up", {kWhite, kClear, kClear, kWhite}, 2, 2, 1, 1,
       {128, 128, 128, 128}},
      {"2 to 3 splits the middle pixel", {kWhite, kClear}, 2, 1, 3, 1,
       {255, 255, 255, 255, 128, 128, 128, 128, 0, 0, 0, 0}},
      {"3 to 2 weighs a pixel and a half", {0xff000000, 0xff000000, 0xff0000ff}, 3, 1, 2, 1,
       {0, 0, 0, 255, 0, 0, 170, 255}},
      {"pixel count not matching the size", {kWhite}, 2, 1, 1, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(areaAverageToRgba(c.src, c.srcW, c.srcH, c.dstW, c.dstH), c.rgba);
  }
}

// Fingerprints built by hand to sit just inside or just outside each tolerance.
CursorShapes::Fingerprint flatFingerprint(uint64_t hash) {
  CursorShapes::Fingerprint fp;
  fp.hash = hash;
  // Flat values of 0.5 make distances easy to plan: changing n samples to 1.5 adds n / 576 to the
  // mean difference.
  fp.alpha.fill(0.5f);
  fp.luma.fill(0.5f);
  fp.hot = Point{0.25, 0.25};
  fp.size = Size{100, 100};
  return fp;
}

// Most rows sit close to a limit on either side. Alpha passes at 20/576 = 0.0347 and fails at
// 21/576 = 0.0365; luma passes at 0.0486 and fails at 0.0503. The aspect labels divide by the
// larger aspect: 3.9 / 103.9 = 3.75 %. An equal hash matches whatever the images look like.
TEST(MatchStandard, ExactHashFirstThenToleranceBounds) {
  const std::vector<CursorShapes::Standard> standards = {{"arrow", flatFingerprint(1)}};
  struct Case {
    const char* name;
    std::function<void(CursorShapes::Fingerprint&)> change;
    std::optional<std::string> id;
  } cases[] = {
      {"equal hash, images far apart", [](auto& f) { f.hash = 1; f.alpha.fill(0); }, "arrow"},
      {"identical image, other hash", [](auto&) {}, "arrow"},
      {"aspect 3.75 % off", [](auto& f) { f.size.width = 103.9; }, "arrow"},
      {"aspect 4.3 % off", [](auto& f) { f.size.width = 104.5; }, std::nullopt},
      {"hot x 0.059 off", [](auto& f) { f.hot.x += 0.059; }, "arrow"},
      {"hot x 0.061 off", [](auto& f) { f.hot.x += 0.061; }, std::nullopt},
      {"hot y 0.061 off", [](auto& f) { f.hot.y -= 0.061; }, std::nullopt},
      {"alpha mean 20/576", [](auto& f) { std::fill_n(f.alpha.begin(), 20, 1.5f); }, "arrow"},
      {"alpha mean 21/576", [](auto& f) { std::fill_n(f.alpha.begin(), 21, 1.5f); }, std::nullopt},
      {"luma mean 28/576", [](auto& f) { std::fill_n(f.luma.begin(), 28, 1.5f); }, "arrow"},
      {"luma mean 29/576", [](auto& f) { std::fill_n(f.luma.begin(), 29, 1.5f); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fp = flatFingerprint(2);
    c.change(fp);
    EXPECT_EQ(matchStandard(fp, standards), c.id);
  }
}

TEST(MatchStandard, ClosestWinsAndTiesKeepTheEarlier) {
  // Five luma samples off by 0.1 against two make near the more distant one, though both are
  // within the limits. It comes first in the list, so order alone cannot explain the result.
  auto near = flatFingerprint(10);
  std::fill_n(near.luma.begin(), 5, 0.6f);
  auto nearer = flatFingerprint(11);
  std::fill_n(nearer.luma.begin(), 2, 0.6f);
  auto probe = flatFingerprint(99);
  EXPECT_EQ(matchStandard(probe, {{"first", near}, {"second", nearer}}), "second");
  EXPECT_EQ(matchStandard(probe, {{"first", nearer}, {"second", nearer}}), "first");
  EXPECT_EQ(matchStandard(probe, {}), std::nullopt);
}

TEST(CursorShapes, ClassifiesStandardAlteredAndCustomImages) {
  test::TempDir dir;
  CursorShapes shapes(standardService(), dir.path());
  ASSERT_EQ(shapes.standards().size(), 2u);

  auto altered = arrowPixels();
  for (int y : {8, 10, 12}) altered[size_t(y * 24 + 4)] = kBlack;  // three white pixels turned black
  const auto alteredFp = makeFingerprint(*makeCursor(24, 24, {2, 0}, altered));
  ASSERT_TRUE(alteredFp);
  // The hashes have to differ, or the altered arrow below would match by hash and leave the
  // tolerances untested.
  ASSERT_NE(alteredFp->hash, shapes.standards()[0].fingerprint.hash);

  // Moving the hot spot from 2 to 6 of 24 shifts it by 0.167 of the width, far past the tolerance,
  // so the same picture becomes a custom shape.
  struct Case {
    const char* name;
    CursorRef cursor;
    std::string id;
    bool custom;
  } cases[] = {
      {"the standard's own image", makeCursor(24, 24, {12, 12}, beamPixels()), "iBeam", false},
      {"an arrow with three pixels changed", makeCursor(24, 24, {2, 0}, altered), "arrow", false},
      {"the arrow with its hot spot moved", makeCursor(24, 24, {6, 0}, arrowPixels()), "", true},
      {"a disc", makeCursor(20, 20, {10, 10}, discPixels(0xffff2d55)), "", true},
  };
  const std::regex customId("custom-[0-9a-f]{12}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& shape = shapes.shapes()[size_t(shapes.identifyCursor(*c.cursor))];
    EXPECT_EQ(shape.custom, c.custom);
    EXPECT_EQ(shape.hotspot, c.cursor->hotspot);
    EXPECT_EQ(shape.size, c.cursor->size);
    if (c.custom) {
      EXPECT_TRUE(std::regex_match(shape.id, customId)) << shape.id;
      EXPECT_EQ(shape.id, customShapeId(makeFingerprint(*c.cursor)->hash));
      EXPECT_TRUE(std::filesystem::exists(dir.file(shape.id + ".png")));
    } else {
      EXPECT_EQ(shape.id, c.id);
      EXPECT_FALSE(std::filesystem::exists(dir.file(shape.id + ".png")));
    }
  }
}

// A fingerprint count that stays put proves that a cache answered. Equal pixels in a new object
// are enough, and coming back to the disc after the beam shows that more than the latest image is
// remembered.
TEST(CursorShapes, CachesAnswerRepeatedCursorsWithoutNewFingerprints) {
  auto service = standardService();
  CursorShapes shapes(service, std::nullopt);
  const auto disc = makeCursor(20, 20, {10, 10}, discPixels(kBlack));
  const int first = shapes.identifyCursor(*disc);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(shapes.identifyCursor(*disc), first);
  EXPECT_EQ(shapes.fingerprints(), 1);

  // Another object with the same image: from the quick cache.
  EXPECT_EQ(shapes.identifyCursor(*makeCursor(20, 20, {10, 10}, discPixels(kBlack))), first);
  EXPECT_EQ(shapes.fingerprints(), 1);

  // A different image, then back to the first image in a third object.
  const int beam = shapes.identifyCursor(*makeCursor(24, 24, {12, 12}, beamPixels()));
  EXPECT_NE(beam, first);
  EXPECT_EQ(shapes.identifyCursor(*makeCursor(20, 20, {10, 10}, discPixels(kBlack))), first);
  EXPECT_EQ(shapes.fingerprints(), 2);
  // A cached answer still moves lastIndex, which later fallbacks rely on.
  EXPECT_EQ(shapes.lastIndex(), first);
}

TEST(CursorShapes, ImageWithoutFingerprintKeepsLastShapeOrFallsBackToArrow) {
  auto service = standardService();
  CursorShapes shapes(service, std::nullopt);
  auto sizeless = std::make_shared<CursorObject>(*makeCursor(24, 24, {0, 0}, discPixels(kBlack)));
  // A zero size denies the image its fingerprint, while the pixels still allow a quick hash. The
  // pixel counts are set to 20 to agree with the 400 pixels of the disc.
  sizeless->size = Size{0, 0};
  sizeless->pixelsWide = sizeless->pixelsHigh = 20;

  // Nothing identified yet: the arrow, with the standard's hot spot and size.
  const int arrow = shapes.identifyCursor(*sizeless);
  EXPECT_EQ(shapes.shapes()[size_t(arrow)].id, "arrow");
  EXPECT_EQ(shapes.shapes()[size_t(arrow)].hotspot, (Point{2, 0}));

  // After another shape, the same image (new object) answers from the quick
  // cache with the arrow; a fresh sizeless image keeps the last shape.
  const int beam = shapes.identifyCursor(*makeCursor(24, 24, {12, 12}, beamPixels()));
  EXPECT_EQ(shapes.identifyCursor(*std::make_shared<CursorObject>(*sizeless)), arrow);
  // The failed attempt counts too: one for the sizeless image, one for the beam.
  EXPECT_EQ(shapes.fingerprints(), 2);
  // The cached arrow became the last shape above, so the beam is identified again before the
  // fallback is tested.
  shapes.identifyCursor(*makeCursor(24, 24, {12, 12}, beamPixels()));
  auto otherSizeless = std::make_shared<CursorObject>(*sizeless);
  // One changed pixel and a new serial keep the answers cached for the original from applying to
  // this copy.
  otherSizeless->pixels[0] = kWhite;
  otherSizeless->serial = newCursorSerial();
  EXPECT_EQ(shapes.identifyCursor(*otherSizeless), beam);
}

TEST(CursorShapes, ArrowFallbackWithoutAStandardArrow) {
  struct Case {
    const char* name;
    std::shared_ptr<CursorService> service;
    Point hotspot;
    Size size;
  } cases[] = {
      {"no cursor service", nullptr, {4, 4}, {17, 23}},
      {"table without an arrow", std::make_shared<FakeCursorService>(), {4, 4}, {17, 23}},
      {"table with an arrow", standardService(), {2, 0}, {24, 24}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CursorShapes shapes(c.service, std::nullopt);
    const int index = shapes.arrowIndex();
    EXPECT_EQ(shapes.arrowIndex(), index);
    ASSERT_EQ(shapes.shapes().size(), 1u);
    EXPECT_EQ(shapes.shapes()[0].hotspot, c.hotspot);
    EXPECT_EQ(shapes.shapes()[0].size, c.size);
    EXPECT_FALSE(shapes.shapes()[0].custom);
  }
}

// Samples refer to shapes by these indexes, so an entry must keep its place and content once it
// has been given out.
TEST(CursorShapes, AddShapeKeepsTheFirstEntryOfAnId) {
  CursorShapes shapes(nullptr, std::nullopt);
  EXPECT_EQ(shapes.addShape({"a", {1, 1}, {8, 8}, true}), 0);
  EXPECT_EQ(shapes.addShape({"b", {1, 1}, {8, 8}, true}), 1);
  EXPECT_EQ(shapes.addShape({"a", {5, 5}, {9, 9}, false}), 0);
  ASSERT_EQ(shapes.shapes().size(), 2u);
  EXPECT_EQ(shapes.shapes()[0].hotspot, (Point{1, 1}));
  EXPECT_TRUE(shapes.shapes()[0].custom);
}

TEST(CursorShapes, CustomImageIsWrittenOnceAndNeverReplaced) {
  test::TempDir dir;
  const auto disc = discPixels(0xffff2d55);
  const std::string id = customShapeId(makeFingerprint(*makeCursor(20, 20, {10, 10}, disc))->hash);
  const std::string path = dir.file(id + ".png");
  {
    CursorShapes shapes(standardService(), dir.path());
    shapes.identifyCursor(*makeCursor(20, 20, {10, 10}, disc));
    EXPECT_EQ(readFile(path), *pngData(*makeCursor(20, 20, {10, 10}, disc)));
  }
  // A later recording into the same folder finds the file and leaves it.
  { std::ofstream(path, std::ios::trunc) << "kept"; }
  // A new CursorShapes starts with empty caches, so the file on disk is what holds the write back.
  CursorShapes again(standardService(), dir.path());
  again.identifyCursor(*makeCursor(20, 20, {10, 10}, disc));
  EXPECT_EQ(readFile(path), "kept");
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// A FAT file system (no hard links, as on USB drives) in an image made with
// mkfs.vfat and mounted for the test: by the kernel where it has vfat, else
// through FUSE (fusefat). Both need root.
class VfatMount {
 public:
  explicit VfatMount(const std::string& dir) : image_(dir + "/fat.img"), point_(dir + "/fat") {
    std::filesystem::create_directories(point_);
    { std::ofstream create(image_); }
    std::filesystem::resize_file(image_, 2 << 20);
    made_ = test::runProcess({"/sbin/mkfs.vfat", image_}).exitCode == 0;
    if (!made_) return;
    // The loop mount by the kernel is tried first; FUSE runs if it fails. Failure of both leaves
    // mounted_ false, which the test takes as a reason to skip.
    mounted_ = test::runProcess({"/bin/mount", "-o", "loop", image_, point_}).exitCode == 0 ||
               test::runProcess({"/usr/bin/fusefat", "-o", "rw+", image_, point_}).exitCode == 0;
  }
  ~VfatMount() {
    // MNT_DETACH takes the mount out of the tree at once even if it is busy. This has to happen
    // before the folder is deleted, so a VfatMount must be declared after its TempDir and is then
    // destroyed first.
    if (mounted_) umount2(point_.c_str(), MNT_DETACH);
  }
  bool made() const { return made_; }
  bool mounted() const { return mounted_; }
  const std::string& path() const { return point_; }

 private:
  std::string image_, point_;
  bool made_ = false, mounted_ = false;
};

TEST(CursorShapes, CustomImageIsWrittenOnceOnAFileSystemWithoutHardLinks) {
  test::TempDir dir;
  VfatMount fat(dir.path());
  // A missing mkfs.vfat fails the test, whereas a failed mount skips it, since mounting depends on
  // rights and the kernel.
  ASSERT_TRUE(fat.made()) << "mkfs.vfat (dosfstools) is missing or failed";
  if (!fat.mounted()) GTEST_SKIP() << "mounting a vfat image needs root and vfat or FUSE support";
  const auto disc = discPixels(0xff2d55ff);
  const std::string id = customShapeId(makeFingerprint(*makeCursor(20, 20, {10, 10}, disc))->hash);
  const std::string path = fat.path() + "/" + id + ".png";
  int errPipe[2];
  ASSERT_EQ(pipe(errPipe), 0);
  // Diagnostics go into the pipe and are read after the work is done, so the text has to fit the
  // pipe's buffer.
  setDiagnosticDescriptorForTesting(errPipe[1]);
  {
    CursorShapes shapes(standardService(), fat.path());
    shapes.identifyCursor(*makeCursor(20, 20, {10, 10}, disc));
  }
  const std::string first = readFile(path);
  // A later recording into the same folder finds a file and leaves it.
  // (Removed and made anew: the FUSE file system ignores truncation.)
  std::filesystem::remove(path);
  { std::ofstream(path) << "kept"; }
  {
    CursorShapes again(standardService(), fat.path());
    again.identifyCursor(*makeCursor(20, 20, {10, 10}, disc));
  }
  setDiagnosticDescriptorForTesting(2);
  // The write end has to be closed before the read: with no message written, read then returns 0
  // and does not wait.
  close(errPipe[1]);
  char buf[512] = {};
  const ssize_t n = read(errPipe[0], buf, sizeof buf - 1);
  close(errPipe[0]);
  EXPECT_EQ(std::string(buf, size_t(std::max<ssize_t>(n, 0))), "");
  EXPECT_EQ(first, *pngData(*makeCursor(20, 20, {10, 10}, disc)));
  EXPECT_EQ(readFile(path), "kept");
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(fat.path()), {}), 1);
}

TEST(CursorShapes, FailedImageWriteIsReportedAndTheShapeStillRegistered) {
  test::TempDir dir;
  const std::string missing = dir.file("missing");
  int errPipe[2];
  ASSERT_EQ(pipe(errPipe), 0);
  setDiagnosticDescriptorForTesting(errPipe[1]);
  CursorShapes shapes(standardService(), missing);
  const int index = shapes.identifyCursor(*makeCursor(20, 20, {10, 10}, discPixels(kBlack)));
  setDiagnosticDescriptorForTesting(2);
  close(errPipe[1]);
  char buf[512] = {};
  const ssize_t n = read(errPipe[0], buf, sizeof buf - 1);
  close(errPipe[0]);
  const std::string id = shapes.shapes()[size_t(index)].id;
  EXPECT_TRUE(shapes.shapes()[size_t(index)].custom);
  EXPECT_EQ(std::string(buf, size_t(std::max<ssize_t>(n, 0))),
            "vireo: could not save " + missing + "/" + id + ".png: No such file or directory\n");
}

TEST(CursorShapes, PngHoldsTheImageWithStraightAlpha) {
  // Premultiplied: opaque red, half-transparent white, clear.
  const auto cursor = makeCursor(3, 1, {0, 0}, {0xffff0000, 0x80808080, kClear});
  const auto png = pngData(*cursor);
  ASSERT_TRUE(png);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&image, png->data(), png->size()));
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr));
  EXPECT_EQ(image.width, 3u);
  EXPECT_EQ(image.height, 1u);
  // Dividing by alpha restores the colour: 0x80 * 255 / 0x80 = 255 for the half-transparent white,
  // while its alpha stays 128.
  EXPECT_EQ(rgba, (std::vector<uint8_t>{255, 0, 0, 255, 255, 255, 255, 128, 0, 0, 0, 0}));
  EXPECT_FALSE(pngData(CursorObject{}));
}

TEST(CursorShapes, ShapeObjectRoundsToTwoDecimals) {
  struct Case {
    CursorShapes::Shape shape;
    const char* json;
  } cases[] = {
      {{"arrow", {4, 4}, {17, 23}, false},
       R"({"id":"arrow","hotspot":{"x":4,"y":4},"size":{"w":17,"h":23},"custom":false})"},
      {{"custom-00000000abcd", {10.006, 2.5}, {20, 20.333}, true},
       R"({"id":"custom-00000000abcd","hotspot":{"x":10.01,"y":2.5},"size":{"w":20,"h":20.33},"custom":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(serializeJson(shapeObject(c.shape)), c.json);
  }
}

}  // namespace
}  // namespace vireo
