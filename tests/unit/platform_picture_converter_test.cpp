// The encoder's picture filled only where frames changed: it must hold
// exactly what a whole conversion of the same frame gives, whatever the
// damaged areas look like and however many frames were skipped.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "platform/ffmpeg/picture_converter.h"

namespace vireo {
namespace {

// Noise everywhere: every pixel's chroma shows.
void fillNoise(PixelBuffer& frame, uint32_t seed) {
  // The seed fixes the noise, so a failing case fails the same way on every run.
  std::mt19937 random(seed);
  for (int y = 0; y < frame.height(); ++y) {
    // Rows are found through bytesPerRow, which may be larger than width * 4. Only the pixels are
    // written, not any padding after them.
    uint8_t* row = frame.baseAddress() + size_t(y) * frame.bytesPerRow();
    for (int x = 0; x < frame.width() * 4; ++x) row[x] = uint8_t(random());
  }
}

// Fills the area with noise from its own seed. Nothing is clipped: the area must lie wholly inside
// the frame, or the writes land outside its pixels.
void paint(PixelBuffer& frame, const DamageRect& r, uint32_t seed) {
  std::mt19937 random(seed);
  for (int y = r.y; y < r.y + r.height; ++y) {
    for (int x = r.x; x < r.x + r.width; ++x) {
      uint8_t* p = frame.baseAddress() + size_t(y) * frame.bytesPerRow() + size_t(x) * 4;
      for (int c = 0; c < 4; ++c) p[c] = uint8_t(random());
    }
  }
}

// Copies row by row because the two buffers need not share a stride. The target must be at least
// as large as the source. Only pixels are carried over, so the caller sets the target's damage
// itself.
void copyFrame(const PixelBuffer& from, PixelBuffer& to) {
  for (int y = 0; y < from.height(); ++y) {
    std::memcpy(to.baseAddress() + size_t(y) * to.bytesPerRow(), from.baseAddress() + size_t(y) * from.bytesPerRow(),
                size_t(from.width()) * 4);
  }
}

// The first sample where two pictures differ ("plane x,y: a vs b"), or
// "same".
std::string firstDifference(const AVFrame* a, const AVFrame* b) {
  int differing = 0;
  std::string first;
  for (int p = 0; p < 3; ++p) {
    // The chroma planes have half the size, rounded up: a picture 317 wide has 159 chroma columns,
    // and the last covers a single pixel.
    const int w = p == 0 ? a->width : (a->width + 1) / 2;
    const int h = p == 0 ? a->height : (a->height + 1) / 2;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const int va = a->data[p][y * a->linesize[p] + x], vb = b->data[p][y * b->linesize[p] + x];
        if (va == vb) continue;
        // Only the first mismatch is described, but the count goes on, so the message tells a
        // stray sample from a wholly wrong picture.
        if (differing++ == 0) first = "plane " + std::to_string(p) + " " + std::to_string(x) + "," + std::to_string(y) + ": " + std::to_string(va) + " vs " + std::to_string(vb);
      }
    }
  }
  return differing == 0 ? "same" : first + " (" + std::to_string(differing) + " samples differ)";
}

// The reference comes from a new converter, which has no earlier picture to build on and so must
// convert the whole frame. The fill is checked with EXPECT because ASSERT cannot be used in a
// function that returns a value.
std::string differenceFromWhole(const PictureConverter& converter, const PixelBuffer& frame) {
  auto whole = PictureConverter::create(frame.width(), frame.height());
  EXPECT_EQ(whole->fill(frame), 0);
  return firstDifference(converter.picture(), whole->picture());
}

TEST(PictureConverter, ChangedAreasGiveTheSamePictureAsAWholeConversion) {
  struct Case {
    const char* name;
    int width, height;
    // Changes of the frames after the first; the picture is filled from the
    // first and then from the last only (those between were dropped).
    std::vector<std::vector<DamageRect>> changes;
  } cases[] = {
      {"one aligned area", 320, 192, {{{16, 32, 64, 48}}}},
      {"odd places and sizes", 318, 180, {{{3, 5, 7, 9}, {101, 77, 33, 1}}}},
      {"the right and bottom edges, off the grid", 318, 178, {{{300, 160, 18, 18}, {0, 177, 318, 1}}}},
      // The last chroma column and row cover one pixel.
      {"a frame of odd size", 317, 179, {{{300, 160, 17, 19}}}},
      {"a frame of odd size, away from the edges", 317, 179, {{{101, 33, 7, 5}}}},
      {"overlapping areas", 320, 180, {{{10, 10, 100, 50}, {60, 30, 100, 60}}}},
      {"frames dropped in between", 320, 180, {{{0, 0, 20, 20}}, {{200, 100, 30, 30}}, {{90, 40, 5, 60}}}},
      {"a frame that changed everywhere in between", 320, 180, {{{0, 0, 20, 20}}, {}, {{90, 40, 5, 60}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = PixelBufferPool::create(c.width, c.height);
    auto log = std::make_shared<FrameDamageLog>();
    auto first = pool->createPixelBuffer();
    fillNoise(*first, 1);
    first->setDamage(log, log->record(std::nullopt));
    auto converter = PictureConverter::create(c.width, c.height);
    ASSERT_EQ(converter->fill(*first), 0);

    // One buffer gathers the changes of all later frames. The converter sees only its final state,
    // so it has to learn the areas of the dropped frames from the log.
    auto last = pool->createPixelBuffer();
    copyFrame(*first, *last);
    uint32_t seed = 2;
    bool everywhere = false;
    for (const auto& changed : c.changes) {
      for (const DamageRect& r : changed) paint(*last, r, seed++);
      // An empty list in the table stands for a change everywhere: the whole frame is repainted
      // and recorded as nullopt.
      if (changed.empty()) {
        paint(*last, {0, 0, c.width, c.height}, seed++);
        everywhere = true;
      }
      // Each step is recorded, but the frame ends up carrying only the number of the last one.
      last->setDamage(log, log->record(changed.empty() ? std::nullopt : std::optional(changed)));
    }
    ASSERT_EQ(converter->fill(*last), 0);
    EXPECT_EQ(differenceFromWhole(*converter, *last), "same");
    if (!everywhere) {
      // Equal pictures alone would also pass if every fill converted everything. This shows that
      // less was done: the first case changes 64 x 48 = 3072 of 61440 pixels.
      EXPECT_LT(converter->lastConvertedPixels(), int64_t(c.width) * c.height);
    }
  }
}

// The planes in their places and the picture tagged as what it holds: a red
// frame of odd size, every sample.
TEST(PictureConverter, ThePictureHoldsTheFrameInLimitedRangeBt709) {
  // Both sizes are odd, so the chroma planes are 19 x 11 and their last column and row are checked
  // too.
  const int width = 37, height = 21;
  auto pool = PixelBufferPool::create(width, height);
  auto frame = pool->createPixelBuffer();
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = frame->baseAddress() + size_t(y) * frame->bytesPerRow() + size_t(x) * 4;
      // The bytes are blue, green, red, alpha, so this is opaque pure red.
      p[0] = 0, p[1] = 0, p[2] = 255, p[3] = 255;
    }
  }
  auto converter = PictureConverter::create(width, height);
  ASSERT_EQ(converter->fill(*frame), 0);
  const AVFrame* picture = converter->picture();
  EXPECT_EQ(picture->format, AV_PIX_FMT_YUV420P);
  EXPECT_EQ(picture->colorspace, AVCOL_SPC_BT709);
  EXPECT_EQ(picture->color_range, AVCOL_RANGE_MPEG);
  EXPECT_EQ(picture->chroma_location, AVCHROMA_LOC_CENTER);
  // Red in limited-range BT.709: Y = 16 + 219 * 0.2126 = 62.6, so 63; Cb = 128 - 224 * 0.2126 /
  // 1.8556 = 102.3, so 102; Cr = 128 + 224 * 0.5 = 240.
  const int expected[3] = {63, 102, 240};
  for (int p = 0; p < 3; ++p) {
    const int w = p == 0 ? width : (width + 1) / 2, h = p == 0 ? height : (height + 1) / 2;
    int wrong = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) wrong += picture->data[p][y * picture->linesize[p] + x] != expected[p];
    }
    EXPECT_EQ(wrong, 0) << "plane " << p;
  }
}

TEST(PictureConverter, FramesWithoutAKnownHistoryAreConvertedWhole) {
  const int width = 160, height = 96;
  auto pool = PixelBufferPool::create(width, height);
  auto log = std::make_shared<FrameDamageLog>();
  auto converter = PictureConverter::create(width, height);
  auto frame = pool->createPixelBuffer();
  fillNoise(*frame, 1);
  frame->setDamage(log, log->record(std::nullopt));
  ASSERT_EQ(converter->fill(*frame), 0);

  struct Case {
    const char* name;
    std::shared_ptr<FrameDamageLog> log;
    int framesLater;
  } cases[] = {
      {"no log", nullptr, 0},
      {"another source's log", std::make_shared<FrameDamageLog>(), 1},
      {"older than the log remembers", log, int(FrameDamageLog::kRemembered) + 1},
  };
  uint32_t seed = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto next = pool->createPixelBuffer();
    fillNoise(*next, seed++);  // changed everywhere, though the log says otherwise
    uint64_t number = 0;
    // Each record claims that only the top left pixel changed, while the whole frame is new noise.
    // A converter that relied on it would leave the rest of the old picture standing, and the
    // comparison below would show it. Without a log the loop does not run and the number stays 0.
    for (int i = 0; i < c.framesLater && c.log; ++i) number = c.log->record(std::vector<DamageRect>{{0, 0, 1, 1}});
    next->setDamage(c.log, number);
    ASSERT_EQ(converter->fill(*next), 0);
    EXPECT_EQ(converter->lastConvertedPixels(), int64_t(width) * height);
    EXPECT_EQ(differenceFromWhole(*converter, *next), "same");
    // Back to a known state for the next case.
    frame->setDamage(log, log->record(std::nullopt));
    // The case before filled from a frame with no log or with another one. Filling from this log's
    // newest frame again makes sure that the last case tests the age of the history and not a
    // change of log.
    ASSERT_EQ(converter->fill(*frame), 0);
  }
}

}  // namespace
}  // namespace vireo
