// The Wayland backend's pure parts: cursor metadata, the crop, the copies of
// frames that cannot be read in place, the monitor check and the cursor feed.
#include <gtest/gtest.h>

#include <spa/buffer/meta.h>
#include <spa/param/video/raw.h>

#include <cstring>
#include <deque>

#include "platform/wayland/cursor_metadata.h"
#include "platform/wayland/damage_trust.h"
#include "platform/wayland/frame_copier.h"
#include "platform/wayland/frame_crop.h"
#include "platform/wayland/monitor_match.h"
#include "platform/wayland/output_layout.h"
#include "platform/wayland/stream_cursor_feed.h"
#include "tests/support/xvfb.h"

namespace vireo {
namespace {

// Cursor metadata as a compositor lays it out: the cursor, then (at
// bitmapOffset) the bitmap header, then (at its offset) the pixels.
struct MetaSpec {
  uint32_t id = 1;
  int x = 100, y = 50;
  int hotX = 4, hotY = 5;
  bool bitmap = true;
  uint32_t format = SPA_VIDEO_FORMAT_RGBA;
  int w = 2, h = 2;
  int stride = 8;
  size_t regionSize = 0;  // 0: exactly what the bitmap needs
  uint32_t bitmapOffset = sizeof(spa_meta_cursor);
};

std::vector<uint8_t> makeMeta(const MetaSpec& s) {
  const size_t need = sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + size_t(s.stride) * s.h;
  std::vector<uint8_t> bytes(s.regionSize ? s.regionSize : need, 0);
  spa_meta_cursor c{};
  c.id = s.id;
  c.position = {s.x, s.y};
  c.hotspot = {s.hotX, s.hotY};
  c.bitmap_offset = s.bitmap ? s.bitmapOffset : 0;
  std::memcpy(bytes.data(), &c, sizeof c);
  if (s.bitmap && s.bitmapOffset + sizeof(spa_meta_bitmap) <= bytes.size()) {
    spa_meta_bitmap b{};
    b.format = s.format;
    b.size = {uint32_t(s.w), uint32_t(s.h)};
    b.stride = s.stride;
    b.offset = sizeof(spa_meta_bitmap);
    std::memcpy(bytes.data() + s.bitmapOffset, &b, sizeof b);
    uint8_t* px = bytes.data() + s.bitmapOffset + sizeof b;
    for (int y = 0; y < s.h; ++y) {
      for (int x = 0; x < s.w && s.bitmapOffset + sizeof b + size_t(y) * s.stride + x * 4 + 4 <= bytes.size(); ++x) {
        // Bytes R, G, B, A = 10*y+x, 100, 200, 255 (premultiplied, opaque).
        uint8_t* p = px + size_t(y) * s.stride + size_t(x) * 4;
        p[0] = uint8_t(10 * y + x);
        p[1] = 100;
        p[2] = 200;
        p[3] = 255;
      }
    }
  }
  return bytes;
}

TEST(CursorMetadata, ReadsPositionShapeAndRejectsWhatDoesNotFit) {
  struct Case {
    const char* name;
    MetaSpec spec;
    bool visible;
    bool bitmap;
  };
  MetaSpec offMonitor;
  offMonitor.id = 0;
  MetaSpec negative;
  negative.x = -1;
  MetaSpec positionOnly;
  positionOnly.bitmap = false;
  MetaSpec padded;
  padded.stride = 12;  // rows padded beyond width × 4
  MetaSpec shortStride;
  shortStride.stride = 4;
  MetaSpec truncated;
  truncated.regionSize = sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + 8;  // one row of two
  MetaSpec offsetOutside;
  offsetOutside.bitmapOffset = 4096;
  MetaSpec notLoaded;
  notLoaded.w = 0;
  notLoaded.h = 0;
  MetaSpec unknownFormat;
  unknownFormat.format = SPA_VIDEO_FORMAT_I420;
  const Case cases[] = {
      {"RGBA bitmap", {}, true, true},
      {"id 0: pointer elsewhere", offMonitor, false, false},
      {"negative position: pointer elsewhere", negative, false, false},
      {"position-only update", positionOnly, true, false},
      {"padded rows", padded, true, true},
      {"stride shorter than a row", shortStride, true, false},
      {"bitmap cut off by the region's end", truncated, true, false},
      {"bitmap offset outside the region", offsetOutside, true, false},
      {"0x0 bitmap (not loaded yet)", notLoaded, true, false},
      {"a format that is not 32-bit RGB", unknownFormat, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = makeMeta(c.spec);
    const auto meta = parseCursorMetadata(bytes.data(), bytes.size());
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->visible, c.visible);
    EXPECT_EQ(meta->bitmap.has_value(), c.bitmap);
    if (c.visible) {
      EXPECT_EQ(meta->x, c.spec.x);
      EXPECT_EQ(meta->y, c.spec.y);
    }
    if (meta->bitmap) {
      EXPECT_EQ(meta->bitmap->width, 2);
      EXPECT_EQ(meta->bitmap->hotX, 4);
      EXPECT_EQ(meta->bitmap->hotY, 5);
      // RGBA bytes become ARGB words; row 1 comes from past the padding.
      EXPECT_EQ(meta->bitmap->argb[0], 0xff0064c8u);
      EXPECT_EQ(meta->bitmap->argb[3], 0xff0b64c8u);
    }
  }
  EXPECT_FALSE(parseCursorMetadata(nullptr, 0));
  std::vector<uint8_t> tiny(sizeof(spa_meta_cursor) - 1, 0);
  EXPECT_FALSE(parseCursorMetadata(tiny.data(), tiny.size()));
}

TEST(FrameCrop, CutsTheAreaHonouringStrideScaleAndTheFrameEdge) {
  // A 8x4 frame with padded rows; pixel (x, y) holds x + 16*y in its first byte.
  const int w = 8, h = 4;
  const size_t stride = 40;
  std::vector<uint8_t> frame(stride * h, 0xee);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) frame[size_t(y) * stride + x * 4] = uint8_t(x + 16 * y);
  }
  struct Case {
    const char* name;
    double scale;
    Rect area;
    int outW, outH;
    CropPlan want;
    uint8_t firstPixel, lastPixel;
  };
  const Case cases[] = {
      {"whole frame", 1, {0, 0, 8, 4}, 0, 0, {0, 0, 8, 4, 8, 4}, 0, 7 + 48},
      {"inner area", 1, {2, 1, 3, 2}, 3, 2, {2, 1, 3, 2, 3, 2}, 2 + 16, 4 + 32},
      // Two stream pixels per point: the area in points covers twice the pixels.
      {"scaled monitor", 2, {1, 0, 2, 2}, 4, 4, {2, 0, 4, 4, 4, 4}, 2, 5 + 48},
      {"area past the frame's edge is clipped", 1, {6, 2, 5, 5}, 0, 0, {6, 2, 2, 2, 2, 2}, 6 + 32, 7 + 48},
      // Output half the source: every other pixel.
      {"scaled down", 1, {0, 0, 8, 4}, 4, 2, {0, 0, 8, 4, 4, 2}, 0, 6 + 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CropPlan plan = planCrop(w, h, c.scale, c.area, c.outW, c.outH);
    EXPECT_EQ(plan.x, c.want.x);
    EXPECT_EQ(plan.y, c.want.y);
    EXPECT_EQ(plan.width, c.want.width);
    EXPECT_EQ(plan.height, c.want.height);
    ASSERT_EQ(plan.outWidth, c.want.outWidth);
    ASSERT_EQ(plan.outHeight, c.want.outHeight);
    const size_t outStride = size_t(plan.outWidth) * 4 + 8;
    std::vector<uint8_t> out(outStride * plan.outHeight, 0);
    copyCrop(frame.data(), stride, plan, out.data(), outStride);
    EXPECT_EQ(out[0], c.firstPixel);
    EXPECT_EQ(out[size_t(plan.outHeight - 1) * outStride + size_t(plan.outWidth - 1) * 4], c.lastPixel);
    const bool scaled = plan.width != plan.outWidth || plan.height != plan.outHeight;
    EXPECT_EQ(sameCrop(frame.data(), stride, plan, out.data(), outStride), !scaled);
    if (!scaled) {
      // A change inside the area is seen; one outside it is not.
      auto changed = frame;
      changed[size_t(plan.y) * stride + size_t(plan.x) * 4 + 1] ^= 1;
      EXPECT_FALSE(sameCrop(changed.data(), stride, plan, out.data(), outStride));
      if (plan.y > 0) {
        auto outside = frame;
        outside[0] ^= 1;
        EXPECT_TRUE(sameCrop(outside.data(), stride, plan, out.data(), outStride));
      }
    }
  }
}

TEST(FrameCrop, ChangedPartsAreTheDifferingRowsOfWhereTheProducerSaysItChanged) {
  // A 16x12 frame, its area from (2, 1) on copied out as the last frame; then
  // rows 4 and 7 of the area change between columns 3 and 5.
  const int w = 16, h = 12;
  const size_t stride = w * 4;
  std::vector<uint8_t> frame(stride * h);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(i * 7);
  const CropPlan plan = planCrop(w, h, 1, {2, 1, 12, 10}, 0, 0);
  std::vector<uint8_t> last(size_t(plan.width) * 4 * plan.height);
  copyCrop(frame.data(), stride, plan, last.data(), size_t(plan.width) * 4);
  for (int row : {4, 7}) {
    for (int x = 3; x < 6; ++x) frame[size_t(plan.y + row) * stride + size_t(plan.x + x) * 4] ^= 0xff;
  }
  struct Case {
    const char* name;
    std::optional<std::vector<DamageRect>> candidates;
    std::vector<DamageRect> want;
  } cases[] = {
      {"no damage said: whole rows", std::nullopt, {{0, 4, 12, 4}}},
      {"damage around the change", std::vector<DamageRect>{{2, 2, 6, 8}}, {{2, 4, 6, 4}}},
      {"damage that changed nothing is left out", std::vector<DamageRect>{{8, 0, 4, 10}, {0, 7, 12, 1}},
       {{0, 7, 12, 1}}},
      {"damage past the area is clipped", std::vector<DamageRect>{{-5, -5, 10, 30}}, {{0, 4, 5, 4}}},
      {"no damage inside the area", std::vector<DamageRect>{{20, 0, 5, 5}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(changedParts(frame.data(), stride, plan, last.data(), size_t(plan.width) * 4, c.candidates), c.want);
  }
}

// A stream whose frames are copied: a block moves to a new place each frame
// (so what changed since an older frame is not what changed last), while
// the encoder holds on to some of the copies. Every copy must show its whole
// frame, whichever older frame the recycled buffer held.
TEST(FrameCopier, ARecycledCopyIsBroughtUpToDateWithWhatChangedSinceItsFrame) {
  const int w = 40, h = 30;
  const size_t stride = w * 4;
  const CropPlan plan = planCrop(w, h, 1, {4, 3, 32, 24}, 0, 0);
  const int64_t whole = int64_t(plan.width) * plan.height;
  struct Case {
    const char* name;
    size_t held;        // copies the encoder still holds when the next frame comes
    int inPlace;        // this frame is read in place: recorded, not copied
    int unknown;        // this frame's changes are not known
    int wholeCopies;    // each buffer's first copy, and those of frames since an unknown change
  } cases[] = {
      {"each copy back at once", 0, -1, -1, 1},
      {"the last copy held", 1, -1, -1, 2},
      {"three copies held", 3, -1, -1, 4},
      {"a frame read in place between copies", 2, 4, -1, 3},
      // Frame 5 and the two buffers that held frames before it.
      {"a frame whose changes are not known", 2, -1, 5, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<FrameDamageLog>();
    FrameCopier copier(log);
    std::deque<std::shared_ptr<PixelBuffer>> held;
    std::vector<uint8_t> frame(stride * h, 0x40);
    int wholeCopies = 0;
    for (int i = 0; i < 10; ++i) {
      SCOPED_TRACE(i);
      // A 6x5 block at a new place, in the area's coordinates.
      const DamageRect block{(i * 7) % 26, (i * 5) % 19, 6, 5};
      for (int y = block.y; y < block.y + block.height; ++y) {
        for (int x = block.x; x < block.x + block.width; ++x) {
          std::memset(&frame[size_t(plan.y + y) * stride + size_t(plan.x + x) * 4], 0x10 * (i + 1), 4);
        }
      }
      std::optional<std::vector<DamageRect>> changed;
      if (i > 0 && i != c.unknown) changed = std::vector<DamageRect>{block};
      if (i == c.inPlace) {
        log->record(changed);
        continue;
      }
      std::shared_ptr<PixelBuffer> copy = copier.copy(frame.data(), stride, plan, changed);
      ASSERT_TRUE(copy);
      copy->setDamage(log, log->record(changed));
      // Anything else copied only the blocks it lacked.
      if (copier.lastCopiedPixels() == whole) {
        ++wholeCopies;
      } else {
        EXPECT_LT(copier.lastCopiedPixels(), whole / 2);
      }
      std::vector<uint8_t> want(size_t(plan.width) * 4 * plan.height);
      copyCrop(frame.data(), stride, plan, want.data(), size_t(plan.width) * 4);
      for (int y = 0; y < plan.height; ++y) {
        ASSERT_EQ(std::memcmp(copy->baseAddress() + size_t(y) * copy->bytesPerRow(), &want[size_t(y) * plan.width * 4],
                              size_t(plan.width) * 4),
                  0)
            << "row " << y;
      }
      held.push_back(std::move(copy));
      while (held.size() > c.held) held.pop_front();
    }
    EXPECT_EQ(wholeCopies, c.wholeCopies);
  }
}

// Buffers PipeWire dropped for a late consumer leave a gap in the
// producer's numbers; their changes are in nobody's damage.
TEST(BufferSequence, AGapInTheProducersNumbersMeansBuffersWereMissed) {
  using Seq = std::optional<uint64_t>;
  struct Case {
    const char* name;
    std::vector<Seq> numbers;
    std::vector<bool> follows;
  };
  const Case cases[] = {
      {"one after another", {Seq{7}, Seq{8}, Seq{9}}, {true, true, true}},
      {"two buffers missed", {Seq{1}, Seq{2}, Seq{5}, Seq{6}}, {true, true, false, true}},
      {"numbers that go back (a restarted producer)", {Seq{10}, Seq{11}, Seq{3}, Seq{4}}, {true, true, false, true}},
      {"a producer that does not number", {Seq{0}, Seq{0}, Seq{0}}, {true, true, true}},
      {"buffers without a header tell nothing", {Seq{4}, std::nullopt, Seq{5}, std::nullopt, Seq{7}},
       {true, true, true, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BufferSequence sequence;
    std::vector<bool> got;
    for (const Seq& n : c.numbers) got.push_back(sequence.follows(n));
    EXPECT_EQ(got, c.follows);
  }
}

// The heal for changes the damage left out: a frame at least a second after
// the last whole one is taken whole, but only once the damage was trusted.
TEST(WholeRefreshPacer, TakesAFrameWholeAtMostASecondAfterTheDamageWasTrusted) {
  enum Step { whole, trusted, compared };
  struct Case {
    const char* name;
    std::vector<std::pair<double, Step>> handedOn;
    double at;
    bool due;
  };
  const Case cases[] = {
      {"nothing handed on yet", {}, 5, false},
      {"only whole frames", {{0, whole}, {2, whole}}, 4, false},
      {"trusted, a second after the whole one", {{0, whole}, {0.2, trusted}}, 1.0, true},
      {"trusted, within the second", {{0, whole}, {0.2, trusted}}, 0.9, false},
      {"healed by a whole frame since", {{0, whole}, {0.2, trusted}, {0.5, whole}}, 1.2, false},
      {"trusted again after the heal", {{0, whole}, {0.2, trusted}, {1.1, whole}, {1.3, trusted}}, 2.1, true},
      {"trusted again, within the second of the heal", {{0, whole}, {0.2, trusted}, {1.1, whole}, {1.3, trusted}},
       2.0, false},
      // Frames compared everywhere neither heal nor owe.
      {"compared everywhere after trusting", {{0, whole}, {0.2, trusted}, {0.6, compared}}, 1.0, true},
      {"compared everywhere only", {{0, whole}, {0.6, compared}}, 3.0, false},
      {"trusted from the first frame on", {{3, trusted}}, 4.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WholeRefreshPacer pacer;
    for (const auto& [t, step] : c.handedOn) {
      if (step == whole) pacer.handedOnWhole(t);
      if (step == trusted) pacer.handedOnTrustingDamage(t);
    }
    EXPECT_EQ(pacer.due(c.at), c.due);
  }
}

TEST(MonitorMatch, ComparesThePortalsMonitorWithTheDisplay) {
  // Global space has its origin at the main display; the compositor's layout
  // starts at 0,0: here a display at x -1280 left of the main one.
  const CaptureDisplay left{7, {-1280, 0, 1280, 720}};
  const CaptureDisplay main{9, {0, 0, 1920, 1080}};
  const CaptureDisplay right{11, {1920, 0, 1920, 1080}};
  const std::vector<CaptureDisplay> all{left, main, right};
  using Pair = std::optional<std::pair<int, int>>;
  struct Case {
    const char* name;
    CaptureDisplay wanted;
    Pair position, size;
    bool originMayBePlaceholder;
    bool matches;
  };
  const Case cases[] = {
      {"main display", main, std::pair{1280, 0}, std::pair{1920, 1080}, false, true},
      {"left display", left, std::pair{0, 0}, std::pair{1280, 720}, false, true},
      {"the other monitor", main, std::pair{0, 0}, std::pair{1280, 720}, false, false},
      {"same size, other place", main, std::pair{3200, 0}, std::pair{1920, 1080}, false, false},
      {"right display", right, std::pair{3200, 0}, std::pair{1920, 1080}, false, true},
      // A position no monitor of that size has leaves the size to decide.
      {"position of no such monitor, size unique", left, std::pair{5000, 0}, std::pair{1280, 720}, false, true},
      {"position of no such monitor, other size", left, std::pair{5000, 0}, std::pair{1920, 1080}, false, false},
      // 0,0 from a portal that gives it for every output tells nothing.
      {"placeholder origin, size unique", left, std::pair{0, 0}, std::pair{1280, 720}, true, true},
      {"placeholder origin, other size", left, std::pair{0, 0}, std::pair{1920, 1080}, true, false},
      {"size only (KDE)", left, std::nullopt, std::pair{1280, 720}, false, true},
      {"size only, wrong", left, std::nullopt, std::pair{1920, 1080}, false, false},
      // Monitors alike in all the portal says are never taken on trust.
      {"size only, alike monitors", right, std::nullopt, std::pair{1920, 1080}, false, false},
      {"placeholder origin, alike monitors", right, std::pair{0, 0}, std::pair{1920, 1080}, true, false},
      {"no position of either alike monitor", main, std::pair{5000, 0}, std::pair{1920, 1080}, false, false},
      {"nothing said, several monitors", main, std::nullopt, std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto mismatch =
        describeMonitorMismatch(c.wanted, all, SharedMonitor{c.position, c.size, std::nullopt, c.originMayBePlaceholder});
    EXPECT_EQ(!mismatch, c.matches) << mismatch.value_or("");
  }
  // A single monitor is the one asked for, whatever is said.
  EXPECT_FALSE(describeMonitorMismatch(main, {main}, SharedMonitor{}));

  const auto text = describeMonitorMismatch(main, all, SharedMonitor{std::pair{0, 0}, std::pair{1280, 720}});
  EXPECT_EQ(*text, "the desktop shared the monitor 1280x720 at 0,0 instead of display 9 (1920x1080 at 1280,0)");
  const auto alike = describeMonitorMismatch(right, all, SharedMonitor{std::pair{0, 0}, std::pair{1920, 1080}, {}, true});
  EXPECT_EQ(*alike,
            "the desktop shared a 1920x1080 monitor without saying which: displays 9 and 11 look alike to it, so it "
            "cannot be confirmed to be display 11 (1920x1080 at 3200,0)");
}

// Two monitors of one size side by side on wlroots: the portal says 0,0 for
// both, and only the output's name in its restore data tells them apart.
TEST(MonitorMatch, TheOutputsNameSettlesWhatThePositionCannot) {
  const CaptureDisplay first{wayland::displayIdForName("HEADLESS-1"), {0, 0, 1280, 720}};
  const CaptureDisplay second{wayland::displayIdForName("HEADLESS-2"), {1280, 0, 1280, 720}};
  const std::vector<CaptureDisplay> all{first, second};
  struct Case {
    const char* name;
    CaptureDisplay wanted;
    std::optional<std::string> outputName;
    bool matches;
  };
  const Case cases[] = {
      {"right-hand monitor asked and shared", second, "HEADLESS-2", true},
      {"left-hand monitor asked and shared", first, "HEADLESS-1", true},
      {"left-hand monitor asked, right-hand shared", first, "HEADLESS-2", false},
      {"right-hand monitor asked, left-hand shared", second, "HEADLESS-1", false},
      // Without the name nothing tells which: neither start goes on.
      {"left-hand monitor asked, no name", first, std::nullopt, false},
      {"right-hand monitor asked, no name", second, std::nullopt, false},
      // A name of no display known here leaves the rest to decide.
      {"unknown name", first, "HEADLESS-9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto mismatch =
        describeMonitorMismatch(c.wanted, all, SharedMonitor{std::pair{0, 0}, std::pair{1280, 720}, c.outputName, true});
    EXPECT_EQ(!mismatch, c.matches) << mismatch.value_or("");
  }
  const auto text =
      describeMonitorMismatch(first, all, SharedMonitor{std::pair{0, 0}, std::pair{1280, 720}, "HEADLESS-2", true});
  EXPECT_EQ(*text, "the desktop shared the monitor HEADLESS-2 (display " + std::to_string(second.displayId) +
                       ") instead of display " + std::to_string(first.displayId) + " (1280x720 at 0,0)");

  // Only wlroots' data is known to name the output; only a known other
  // portal's 0,0 is taken for a place.
  using Strings = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(outputNameFromRestoreData("wlroots", Strings{{"output_name", "HEADLESS-2"}}), "HEADLESS-2");
  EXPECT_EQ(outputNameFromRestoreData("wlroots", Strings{{"other", "x"}}), std::nullopt);
  EXPECT_EQ(outputNameFromRestoreData("GNOME", Strings{{"output_name", "DP-1"}}), std::nullopt);
  EXPECT_TRUE(originMayBePlaceholder("wlroots"));
  EXPECT_TRUE(originMayBePlaceholder(""));
  EXPECT_FALSE(originMayBePlaceholder("GNOME"));
}

TEST(StreamCursorFeed, PlacesTheCursorOnTheMonitorAndKeepsItsShape) {
  StreamCursorFeed feed;
  EXPECT_FALSE(feed.snapshot().position);
  feed.beginStream(Point{-1280, 100}, 2.0);  // two stream pixels per point

  CursorMetadata withShape;
  withShape.visible = true;
  withShape.x = 200;
  withShape.y = 40;
  withShape.bitmap = CursorBitmap{4, 2, 2, 1, std::vector<uint32_t>(8, 0xff112233)};
  feed.update(withShape);
  auto s = feed.snapshot();
  ASSERT_TRUE(s.position);
  EXPECT_EQ(*s.position, (Point{-1280 + 100, 100 + 20}));
  ASSERT_TRUE(s.cursor);
  EXPECT_EQ(s.cursor->pixelsWide, 4);
  EXPECT_EQ(s.cursor->hotspot, (Point{1, 0.5}));
  EXPECT_EQ(s.cursor->size, (Size{2, 1}));
  const uint64_t serial = s.cursor->serial;

  // A position-only update and the same bitmap again keep the cursor object.
  CursorMetadata moved;
  moved.visible = true;
  moved.x = 10;
  moved.y = 10;
  feed.update(moved);
  feed.update(withShape);
  EXPECT_EQ(feed.snapshot().cursor->serial, serial);

  // Off the monitor: no cursor, the last position stays.
  feed.update(CursorMetadata{});
  s = feed.snapshot();
  EXPECT_FALSE(s.cursor);
  EXPECT_EQ(*s.position, (Point{-1280 + 100, 100 + 20}));
  // Back on it, the shape it had.
  feed.update(moved);
  EXPECT_EQ(feed.snapshot().cursor->serial, serial);
}

}  // namespace
}  // namespace vireo
