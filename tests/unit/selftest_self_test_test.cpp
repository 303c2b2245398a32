/*
 * Checks the pure helpers behind the self test: parsing its arguments, turning options into a
 * frame count, deriving output locations and drawing its custom cursor. The option tests are
 * tables in which a row starts from default options, applies a small change and is compared with
 * what the parser or the frame count returns. The cursor pixels are examined one by one and then
 * passed through CursorShapes, so the drawing and its registration as a shape are both covered. No
 * files are written and no state is shared between the tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cursor/cursor_shapes.h"
#include "selftest/self_test.h"

namespace vireo {
namespace {

// Builds an expected or input value by applying one change to default options, so a table row
// names just the fields that differ. The parameter is a plain function pointer: the generic
// lambdas in the tables convert to it because they capture nothing. A lambda that captures would
// not compile here.
SelfTestOptions with(void (*change)(SelfTestOptions&)) {
  SelfTestOptions options;
  change(options);
  return options;
}

// A value that does not parse must leave the default in place, which is why many rows expect plain
// SelfTestOptions{}. The tail is the exception: "--tail 1 --tail abc" ends at 0, not at the 1 set
// before it.
TEST(SelfTestOptions, ParsesEachOptionByItsOwnRule) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    SelfTestOptions expected;
  } cases[] = {
      {"no options: the defaults", {}, SelfTestOptions{}},
      {"size", {"--size", "1280x720"}, with([](auto& o) { o.width = 1280, o.height = 720; })},
      {"empty pieces are dropped", {"--size", "1280xx720"}, with([](auto& o) { o.width = 1280, o.height = 720; })},
      {"three numbers change nothing", {"--size", "1280x720x2"}, SelfTestOptions{}},
      {"one number changes nothing", {"--size", "640x"}, SelfTestOptions{}},
      {"pieces that are no integer are dropped", {"--size", "axbx640x480"},
       with([](auto& o) { o.width = 640, o.height = 480; })},
      {"upper-case X does not split", {"--size", "640X480"}, SelfTestOptions{}},
      {"signed size pieces parse", {"--size", "+640x-480"}, with([](auto& o) { o.width = 640, o.height = -480; })},
      {"fps", {"--fps", "30"}, with([](auto& o) { o.fps = 30; })},
      {"fps with a sign", {"--fps", "+24"}, with([](auto& o) { o.fps = 24; })},
      {"fps that is no integer keeps 60", {"--fps", "abc"}, SelfTestOptions{}},
      {"fractional fps keeps 60", {"--fps", "29.97"}, SelfTestOptions{}},
      {"fps beyond 64 bits keeps 60", {"--fps", "99999999999999999999"}, SelfTestOptions{}},
      {"negative fps parses (refused later)", {"--fps", "-5"}, with([](auto& o) { o.fps = -5; })},
      {"seconds", {"--seconds", "2.5"}, with([](auto& o) { o.seconds = 2.5; })},
      {"seconds with an exponent", {"--seconds", "1e1"}, with([](auto& o) { o.seconds = 10; })},
      {"seconds with leading blank keep 3", {"--seconds", " 2"}, SelfTestOptions{}},
      {"seconds with trailing text keep 3", {"--seconds", "2s"}, SelfTestOptions{}},
      {"tail", {"--tail", "0.5"}, with([](auto& o) { o.tail = 0.5; })},
      {"tail that does not parse is 0", {"--tail", "1", "--tail", "abc"}, SelfTestOptions{}},
      {"codec", {"--codec", "hevc"}, with([](auto& o) { o.codec = "hevc"; })},
      {"codec as the last argument is empty", {"--codec"}, with([](auto& o) { o.codec = ""; })},
      {"a value is taken whatever it looks like", {"--seconds", "--audio"}, SelfTestOptions{}},
      {"size as the last argument keeps the size", {"--size"}, SelfTestOptions{}},
      {"the last occurrence wins", {"--fps", "30", "--fps", "24", "--size", "10x10", "--size", "20x30"},
       with([](auto& o) { o.fps = 24, o.width = 20, o.height = 30; })},
      {"flags anywhere, unknown arguments ignored",
       {"--noise", "extra", "--audio", "--pause", "--probe", "--pace", "--no-mix", "--loud"},
       with([](auto& o) { o.noise = o.audio = o.pause = o.pace = o.loud = true, o.mix = false; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SelfTestOptions got = parseSelfTestOptions(c.args);
    // Fields are compared one at a time first, so that a failure prints the two differing values.
    EXPECT_EQ(got.width, c.expected.width);
    EXPECT_EQ(got.height, c.expected.height);
    EXPECT_EQ(got.fps, c.expected.fps);
    EXPECT_EQ(got.seconds, c.expected.seconds);
    EXPECT_EQ(got.codec, c.expected.codec);
    EXPECT_EQ(got.tail, c.expected.tail);
    // Whole-object equality covers the flags, such as noise, pause and mix, which have no line of
    // their own above.
    EXPECT_TRUE(got == c.expected);
  }
}

TEST(SelfTestOptions, FrameCountOrRefusal) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    SelfTestOptions options;
    std::optional<int64_t> frames;
  } cases[] = {
      {"defaults: 3 s at 60", SelfTestOptions{}, 180},
      {"30 fps for 2.5 s", with([](auto& o) { o.fps = 30, o.seconds = 2.5; }), 75},
      {"0.6 rounds to 1", with([](auto& o) { o.seconds = 0.01; }), 1},
      {"0.48 rounds to 0", with([](auto& o) { o.seconds = 0.008; }), 0},
      {"a half rounds up", with([](auto& o) { o.fps = 2, o.seconds = 1.25; }), 3},
      {"a pause adds a second", with([](auto& o) { o.pause = true; }), 240},
      {"a tiny negative length rounds to 0", with([](auto& o) { o.seconds = -0.004; }), 0},
      {"zero fps", with([](auto& o) { o.fps = 0; }), std::nullopt},
      {"negative fps", with([](auto& o) { o.fps = -60; }), std::nullopt},
      {"fps beyond the writer's int", with([](auto& o) { o.fps = 3'000'000'000; }), std::nullopt},
      {"negative seconds", with([](auto& o) { o.seconds = -1; }), std::nullopt},
      {"seconds not a number", with([](auto& o) { o.seconds = std::nan(""); }), std::nullopt},
      {"infinite seconds", with([](auto& o) { o.seconds = kInf; }), std::nullopt},
      {"count beyond 64 bits", with([](auto& o) { o.seconds = 1e300; }), std::nullopt},
      {"count of 2^63 exactly", with([](auto& o) { o.fps = 1, o.seconds = 9223372036854775808.0; }),
       std::nullopt},
      {"pause pushes the count past 64 bits",
       with([](auto& o) { o.fps = 2'000'000'000, o.seconds = 4611686018.0, o.pause = true; }), std::nullopt},
      {"width beyond the writer's int", with([](auto& o) { o.width = 1LL << 40; }), std::nullopt},
      {"infinite tail", with([](auto& o) { o.tail = kInf; }), std::nullopt},
      {"tail not a number", with([](auto& o) { o.tail = std::nan(""); }), std::nullopt},
      {"negative tail is allowed", with([](auto& o) { o.tail = -1; }), 180},
      // The simulated cursor track holds every sample up to the cut.
      {"a day's tail is allowed", with([](auto& o) { o.tail = 86400; }), 180},
      {"tail beyond a day", with([](auto& o) { o.tail = 86400.5; }), std::nullopt},
      {"tail of 1e300", with([](auto& o) { o.tail = 1e300; }), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides are optionals, so a refusal (nullopt) stays distinct from an accepted length that
    // rounds to 0 frames.
    EXPECT_EQ(selfTestFrameCount(c.options), c.frames);
  }
}

// Only the last extension is removed before the suffix is added: "/tmp/a.b.mp4" keeps "a.b". A
// name without an extension gets the suffix appended as it is.
TEST(SelfTestFiles, CursorLogAndFolderBesideTheOutput) {
  struct Case {
    const char* out;
    const char* log;
    const char* folder;
  } cases[] = {
      {"/tmp/t.mp4", "/tmp/t.cursor.json", "/tmp/t-cursors"},
      {"/tmp/a.b.mp4", "/tmp/a.b.cursor.json", "/tmp/a.b-cursors"},
      {"/tmp/t", "/tmp/t.cursor.json", "/tmp/t-cursors"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(selfTestCursorLogLocation(c.out), c.log);
    EXPECT_EQ(selfTestCursorsFolder(c.out), c.folder);
  }
}

// Pixels are 32-bit values with alpha in the top byte, then red, green and blue.
uint32_t alphaOf(uint32_t p) { return p >> 24; }

TEST(SelfTestCursor, PinkDiscWithAWhiteBar) {
  const std::vector<uint32_t> pixels = selfTestCustomCursorPixels();
  // A fatal check, because the lookups below index up to 399 without a bounds test.
  ASSERT_EQ(pixels.size(), 400u);
  // Pixels lie row by row, 20 to a row: (5, 10) is element 205.
  auto at = [&](int x, int y) { return pixels[size_t(y) * 20 + x]; };
  // The bar: columns 9 and 10, rows 4 to 15.
  for (int y = 4; y < 16; ++y) {
    EXPECT_EQ(at(9, y), 0xFFFFFFFFu) << y;
    EXPECT_EQ(at(10, y), 0xFFFFFFFFu) << y;
  }
  // One pixel beyond each of the bar's four sides, which pins its exact extent.
  EXPECT_NE(at(10, 3), 0xFFFFFFFFu);
  EXPECT_NE(at(10, 16), 0xFFFFFFFFu);
  EXPECT_NE(at(8, 10), 0xFFFFFFFFu);
  EXPECT_NE(at(11, 10), 0xFFFFFFFFu);
  // Opaque pink inside the disc, nothing outside the inset circle.
  EXPECT_EQ(at(5, 10), 0xFFFF2D55u);
  EXPECT_EQ(at(10, 2), 0xFFFF2D55u);
  // A corner lies outside any circle, but (10, 0) and (1, 10) are near the middle of an edge. They
  // are empty only because the circle is inset from the 20 x 20 square.
  EXPECT_EQ(at(0, 0), 0u);
  EXPECT_EQ(at(10, 0), 0u);
  EXPECT_EQ(at(1, 10), 0u);
  EXPECT_EQ(at(19, 19), 0u);
  // The edge is smoothed, and every colour is premultiplied (never above alpha).
  int partial = 0;
  for (uint32_t p : pixels) {
    const uint32_t a = alphaOf(p);
    // Counts pixels that are neither empty nor opaque. A hard-edged disc would have none and fail
    // the check after the loop.
    if (a > 0 && a < 255) ++partial;
    // Premultiplying scales a channel by alpha / 255, so full red at alpha 128 is stored as 128. A
    // larger value would mean the colour was stored unscaled.
    EXPECT_LE((p >> 16) & 0xff, a);
    EXPECT_LE((p >> 8) & 0xff, a);
    EXPECT_LE(p & 0xff, a);
  }
  EXPECT_GT(partial, 0);
  // Symmetric about the middle, so flipping the rows changes nothing.
  for (int y = 0; y < 20; ++y) {
    // Row y is paired with row 19 - y, so the bar's rows 4 and 15 mirror each other.
    for (int x = 0; x < 20; ++x) EXPECT_EQ(at(x, y), at(x, 19 - y)) << x << "," << y;
  }
}

// The first cursor identified gets index 0, and that is also its place in shapes(). The hotspot
// must come through unchanged.
TEST(SelfTestCursor, RegistersAsOneCustomShape) {
  CursorShapes shapes(nullptr, std::nullopt);
  CursorObject cursor;
  cursor.serial = 1;
  cursor.hotspot = Point{10, 10};
  cursor.size = Size{20, 20};
  // As many pixels as the size has units, 20 by 20, so the dimensions agree with the 400 pixels
  // supplied below.
  cursor.pixelsWide = cursor.pixelsHigh = 20;
  cursor.pixels = selfTestCustomCursorPixels();
  EXPECT_EQ(shapes.identifyCursor(cursor), 0);
  ASSERT_EQ(shapes.shapes().size(), 1u);
  EXPECT_TRUE(shapes.shapes()[0].custom);
  // rfind with start position 0 can match only at the beginning, which makes this a prefix test.
  // The rest of the id is left open.
  EXPECT_EQ(shapes.shapes()[0].id.rfind("custom-", 0), 0u);
  EXPECT_EQ(shapes.shapes()[0].hotspot, (Point{10, 10}));
}

}  // namespace
}  // namespace vireo
