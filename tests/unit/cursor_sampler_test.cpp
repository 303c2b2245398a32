/*
 * Drives a CursorSampler with a scripted pointer, fake cursor and display services and a hand-set
 * clock, so a test can call tick itself and know the time of each sample. A tick reads the pointer
 * and the cursor, flips the position to a top-left origin and appends to the track when something
 * changed or a sample is forced; while the timeline is paused it leaves the pointer unread. The
 * last test uses the real timer on an asio queue instead.
 */
#include "cursor/cursor_sampler.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/fake/fake_cursor_service.h"
#include "platform/fake/fake_display_service.h"

namespace vireo {
namespace {

// The pointer where the test puts it (bottom-left origin, y up).
class ScriptedPointer : public PointerService {
 public:
  Point location;
  int calls = 0;
  // Makes each read a new position, so each tick has something to record and samples can be
  // counted against calls.
  bool moveEachCall = false;
  Point mouseLocation() override {
    ++calls;
    if (moveEachCall) location.x += 1;
    return location;
  }
  bool warpPointer(Point) override { return false; }
};

std::vector<uint32_t> solid(int w, int h, uint32_t argb) { return std::vector<uint32_t>(size_t(w * h), argb); }

// Holds the fakes and the clock of one test. The sampler works on its queue and reads now through
// a captured this, so a Rig must stay in place and outlive its sampler.
struct Rig {
  asio::io_context queue;
  std::shared_ptr<ScriptedPointer> pointer = std::make_shared<ScriptedPointer>();
  std::shared_ptr<FakeCursorService> cursors = std::make_shared<FakeCursorService>();
  std::shared_ptr<FakeDisplayService> displays = std::make_shared<FakeDisplayService>();
  std::shared_ptr<Timeline> timeline = std::make_shared<Timeline>();
  double now = 100;

  Rig() {
    displays->displays = {{7, Rect{0, 0, 1920, 1080}, std::nullopt, std::nullopt}};
    displays->mainId = 7;
    cursors->standards = {{"arrow", makeCursor(16, 16, {1, 1}, solid(16, 16, 0xff000000))}};
  }
  std::shared_ptr<CursorSampler> sampler(double hz = 120) {
    Platform platform;
    platform.displays = displays;
    platform.pointer = pointer;
    platform.cursors = cursors;
    return CursorSampler::create(queue, platform, timeline, std::nullopt, hz, [this] { return now; });
  }
};

// NaN and negative infinity fall to the lower bound and positive infinity to the upper. The rate
// is checked on the function and on a created sampler, to show that create applies the clamp.
TEST(CursorSampler, RateIsClampedTo60Through240) {
  struct Case {
    double requested;
    double hz;
  } cases[] = {{0, 60}, {NAN, 60}, {-INFINITY, 60}, {59.94, 60}, {120, 120},
               {144, 144}, {360, 240}, {500, 240}, {INFINITY, 240}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    EXPECT_EQ(clampSampleRate(c.requested), c.hz);
    Rig rig;
    EXPECT_EQ(rig.sampler(c.requested)->hz(), c.hz);
  }
}

TEST(CursorSampler, RestingPointerGivesOneSamplePlusOnePerPause) {
  Rig rig;
  rig.cursors->current = makeCursor(16, 16, {1, 1}, solid(16, 16, 0xff000000));
  rig.pointer->location = Point{100, 1080};
  auto sampler = rig.sampler();
  // The clock moves after the tick, so these five ticks fall at 100.00 to 100.04. The resume comes
  // at 100.10, which is the time of the second sample.
  for (int i = 0; i < 5; ++i, rig.now += 0.01) sampler->tick();
  rig.timeline->pause(rig.now);
  for (int i = 0; i < 5; ++i, rig.now += 0.01) sampler->tick();
  rig.timeline->resume(rig.now);
  for (int i = 0; i < 5; ++i, rig.now += 0.01) sampler->tick();

  const auto& samples = sampler->track().samples();
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_DOUBLE_EQ(samples[0].host, 100);
  EXPECT_DOUBLE_EQ(samples[1].host, 100.10);
  for (const auto& s : samples) {
    EXPECT_EQ(s.x, 100);
    EXPECT_EQ(s.y, 0);  // 1080 up from the bottom is the top edge
    EXPECT_EQ(sampler->shapes().shapes()[size_t(s.shape)].id, "arrow");
  }
  EXPECT_EQ(rig.pointer->calls, 10);  // paused ticks read nothing
  EXPECT_EQ(sampler->shapes().fingerprints(), 1);
}

TEST(CursorSampler, EachTickAppendsWhatChanged) {
  struct Case {
    const char* name;
    std::function<void(Rig&, CursorSampler&)> between;
    size_t samples;
  } cases[] = {
      {"nothing", [](Rig&, CursorSampler&) {}, 1},
      {"a move of 0.0005 point", [](Rig& r, CursorSampler&) { r.pointer->location.x += 0.0005; }, 1},
      {"a move of 0.002 point", [](Rig& r, CursorSampler&) { r.pointer->location.y -= 0.002; }, 2},
      {"a shape change in place",
       [](Rig& r, CursorSampler&) { r.cursors->current = makeCursor(8, 8, {0, 0}, solid(8, 8, 0xffffffff)); }, 2},
      {"force set by a resume", [](Rig&, CursorSampler& s) { s.setForce(true); }, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.cursors->current = makeCursor(16, 16, {1, 1}, solid(16, 16, 0xff000000));
    rig.pointer->location = Point{10, 20};
    auto sampler = rig.sampler();
    sampler->tick();
    EXPECT_FALSE(sampler->force());
    c.between(rig, *sampler);
    rig.now += 0.01;
    sampler->tick();
    EXPECT_EQ(sampler->track().samples().size(), c.samples);
  }
}

// y is the main display's height minus the pointer's y: 1080 - 1200 = -120, so points above the
// main display are negative.
TEST(CursorSampler, PositionIsFlippedAgainstTheMainDisplayHeight) {
  struct Case {
    Point bottomLeft;
    Point topLeft;
  } cases[] = {
      {{100, 1080}, {100, 0}},
      {{0, 0}, {0, 1080}},
      {{-50.5, 1200}, {-50.5, -120}},  // on a display above the main one
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.pointer->location = c.bottomLeft;
    auto sampler = rig.sampler();
    EXPECT_EQ(sampler->primaryHeight(), 1080);
    sampler->tick();
    ASSERT_EQ(sampler->track().samples().size(), 1u);
    EXPECT_EQ(sampler->track().samples()[0].x, c.topLeft.x);
    EXPECT_EQ(sampler->track().samples()[0].y, c.topLeft.y);
  }
}

TEST(CursorSampler, NoReportedCursorUsesTheLastShapeOrTheArrow) {
  Rig rig;
  auto sampler = rig.sampler();
  sampler->tick();
  const auto& shapes = sampler->shapes().shapes();
  ASSERT_EQ(shapes.size(), 1u);
  EXPECT_EQ(shapes[0].id, "arrow");
  EXPECT_EQ(shapes[0].hotspot, (Point{1, 1}));

  rig.cursors->current = makeCursor(8, 8, {0, 0}, solid(8, 8, 0xffffffff));
  // The pointer moves along with the cursor change so that the tick has a sample to append, whose
  // shape is then read.
  rig.pointer->location.x = 1;
  sampler->tick();
  const int custom = sampler->track().samples().back().shape;
  EXPECT_NE(custom, 0);
  rig.cursors->current = nullptr;
  rig.pointer->location.x = 2;
  sampler->tick();
  EXPECT_EQ(sampler->track().samples().back().shape, custom);
}

TEST(CursorSampler, TimerTicksAtOnceRepeatsAndStopsForGood) {
  Rig rig;
  rig.pointer->moveEachCall = true;
  auto sampler = rig.sampler(240);
  sampler->start();
  EXPECT_TRUE(sampler->running());
  // poll runs what is due and does not wait, so it catches just the first tick.
  rig.queue.poll();
  EXPECT_EQ(rig.pointer->calls, 1);  // the first deadline is the start

  // The next tick comes 1/240 s later, or as soon as a busy machine lets it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (rig.pointer->calls < 3 && std::chrono::steady_clock::now() < deadline) {
    rig.queue.run_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(rig.pointer->calls, 3);

  sampler->stop();
  EXPECT_FALSE(sampler->running());
  const int atStop = rig.pointer->calls;
  // An io_context that has run out of work returns from run_for at once until it is restarted, and
  // a leftover tick would go unseen.
  rig.queue.restart();
  rig.queue.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(rig.pointer->calls, atStop);
  EXPECT_EQ(sampler->track().samples().size(), size_t(atStop));
}

}  // namespace
}  // namespace vireo
