/*
 * Pins down how host clock times become positions in the recorded video: an origin is fixed once,
 * and paused stretches after it are cut out. The tests feed a timeline with fixOrigin, pause and
 * resume, then query it. A time that is not recorded has no video time, while its position stays
 * where the recording last stood. The times passed in matter, not just the order of calls, because
 * a frame may arrive late and be older than a pause that is already open.
 */
#include <gtest/gtest.h>

#include <thread>

#include "capture/timeline.h"

namespace vireo {
namespace {

using Pauses = std::vector<std::pair<double, double>>;

// Plain pairs can be compared with a literal list in one check. The first number is a position in
// the video, the second a length in host seconds.
Pauses exported(const Timeline& t) {
  Pauses result;
  for (const auto& p : t.pausesInVideoTime()) result.emplace_back(p.at, p.duration);
  return result;
}

TEST(Timeline, BeforeTheOriginNothingMaps) {
  Timeline t;
  EXPECT_FALSE(t.videoTime(5).has_value());
  EXPECT_EQ(t.position(5), 0);
  EXPECT_TRUE(exported(t).empty());
  EXPECT_FALSE(t.origin().has_value());
  EXPECT_FALSE(t.resume(1));  // nothing open
  ASSERT_TRUE(t.fixOrigin(100));
  EXPECT_FALSE(t.fixOrigin(50));  // the origin never moves
  EXPECT_EQ(t.origin(), 100);
}

TEST(Timeline, MapsHostTimesAroundPauses) {
  // A pause includes its start but not its end. With 101 to 103 cut out, 101 has no video time,
  // while 103 maps to 103 - 100 - 2 = 1.
  struct Probe {
    double h;
    std::optional<double> video;
    double position;
  };
  struct Case {
    const char* name;
    Pauses pauses;  // opened and closed after the origin 100
    std::optional<double> openSince;
    std::vector<Probe> probes;
    // These pairs hold a position and a duration, unlike the start and end times above. The pause
    // from 104 to 105 becomes {2, 1}, since 104 - 100 - 2 = 2. A pause still open is not listed.
    Pauses exported;
  } cases[] = {
      {"no pauses", {}, std::nullopt,
       {{100, 0.0, 0}, {99.9, std::nullopt, 0}, {100.5, 0.5, 0.5}}, {}},
      {"one closed pause", {{101, 103}}, std::nullopt,
       {{102, std::nullopt, 1}, {103, 1.0, 1}, {104, 2.0, 2}, {101, std::nullopt, 1}},
       {{1, 2}}},
      {"two closed pauses", {{101, 103}, {104, 105}}, std::nullopt,
       {{106, 3.0, 3}, {104.5, std::nullopt, 2}}, {{1, 2}, {2, 1}}},
      {"open pause", {}, 101.0,
       {{101, std::nullopt, 1}, {110, std::nullopt, 1}, {100.5, 0.5, 0.5}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Timeline t;
    ASSERT_TRUE(t.fixOrigin(100));
    for (const auto& [start, end] : c.pauses) {
      t.pause(start);
      ASSERT_TRUE(t.resume(end));
    }
    if (c.openSince) t.pause(*c.openSince);
    EXPECT_EQ(t.isPaused(), c.openSince.has_value());
    for (const auto& p : c.probes) {
      SCOPED_TRACE(p.h);
      EXPECT_EQ(t.videoTime(p.h), p.video);
      EXPECT_DOUBLE_EQ(t.position(p.h), p.position);
    }
    EXPECT_EQ(exported(t), c.exported);
  }
}

TEST(Timeline, NextRecordedTimeSkipsWhatComesBeforeTheOriginAndThePauses) {
  Timeline t;
  EXPECT_FALSE(t.nextRecorded(100).has_value());
  ASSERT_TRUE(t.fixOrigin(100));
  // Two pauses back to back, then one still open.
  t.pause(101);
  t.resume(103);
  t.pause(103);
  t.resume(104);
  t.pause(106);
  // 101 has to skip both pauses, because the first ends at 103 just where the second begins; the
  // answer is 104. From 106 on the pause is open, so no next time is known.
  const std::pair<double, std::optional<double>> cases[] = {
      {99, 100},   {100.5, 100.5}, {101, 104}, {102, 104}, {103.5, 104},
      {105, 105},  {106, std::nullopt}, {107, std::nullopt},
  };
  for (const auto& [h, next] : cases) {
    SCOPED_TRACE(h);
    EXPECT_EQ(t.nextRecorded(h), next);
    // An answer must itself be a recorded time, neither paused nor before the origin.
    if (next) {
      EXPECT_TRUE(t.videoTime(*next).has_value());
    }
  }
}

// Where the stretch of recording that a time falls in ends: the video
// position of the next pause to begin, closed or open.
TEST(Timeline, NextPauseIsWhereTheStretchOfATimeEnds) {
  Timeline t;
  t.pause(98);
  EXPECT_FALSE(t.nextPauseAt(97).has_value());  // no origin yet
  t.resume(99);
  ASSERT_TRUE(t.fixOrigin(100));
  t.pause(101);
  t.resume(102);
  t.pause(103);
  t.resume(103.5);
  t.pause(105);
  // The pauses sit at video positions 1, then 103 - 100 - 1 = 2, then 105 - 100 - 1 - 0.5 = 3.5. A
  // time at which a pause begins no longer belongs to the stretch before it, so 105 finds nothing.
  const std::pair<double, std::optional<double>> cases[] = {
      {99.5, 1.0},  // the pause before the origin is gone
      {100, 1.0},
      {102, 2.0},  // at a resume: the next pause, a second of pause earlier in the file
      {103.5, 3.5},
      {104.9, 3.5},  // the open pause
      {105, std::nullopt},
  };
  for (const auto& [h, at] : cases) {
    SCOPED_TRACE(h);
    const std::optional<double> found = t.nextPauseAt(h);
    // Stops the test on a mismatch, so that the optional is not dereferenced empty below.
    ASSERT_EQ(found.has_value(), at.has_value());
    if (at) {
      EXPECT_DOUBLE_EQ(*found, *at);
    }
  }
}

TEST(Timeline, PausesAroundTheOrigin) {
  {
    SCOPED_TRACE("a pause wholly before the first frame is forgotten");
    Timeline t;
    t.pause(99.0);
    t.resume(99.5);
    EXPECT_TRUE(t.fixOrigin(100.0));
    EXPECT_TRUE(exported(t).empty());
    EXPECT_EQ(t.videoTime(101.0), 1.0);
  }
  {
    SCOPED_TRACE("a frame during an open pause cannot start the video");
    Timeline t;
    t.pause(99.0);
    EXPECT_FALSE(t.fixOrigin(100.0));
    EXPECT_TRUE(t.resume(101.0));
    EXPECT_FALSE(t.fixOrigin(100.5));  // inside the closed pause (99, 101)
    EXPECT_TRUE(t.fixOrigin(101.5));
    EXPECT_TRUE(exported(t).empty());
  }
  {
    SCOPED_TRACE("a frame stamped before an already open pause sets the origin");
    Timeline t;
    t.pause(99.0);
    EXPECT_TRUE(t.fixOrigin(98.0));
    EXPECT_TRUE(t.resume(102.0));
    // With the origin at 98, the pause from 99 to 102 starts 1 s into the video and lasts 3 s.
    // Host time 102.5 is then 102.5 - 98 - 3 = 1.5.
    EXPECT_EQ(exported(t), (Pauses{{1.0, 3.0}}));
    EXPECT_EQ(t.videoTime(102.5), 1.5);
  }
  {
    SCOPED_TRACE("an open pause that began before the origin counts from the origin");
    Timeline t;
    t.pause(99.0);
    t.resume(99.0);  // zero length: not stored
    t.pause(100.0);
    // Delivered late: the frame is older than the pause.
    EXPECT_TRUE(t.fixOrigin(99.5));
    EXPECT_TRUE(t.resume(101.0));
    EXPECT_EQ(exported(t), (Pauses{{0.5, 1.0}}));
  }
  {
    SCOPED_TRACE("pause while paused keeps the first start");
    Timeline t;
    t.fixOrigin(100);
    t.pause(101);
    // If this call moved the start, the exported pause would be {2, 1} instead of {1, 2}.
    t.pause(102);
    t.resume(103);
    EXPECT_EQ(exported(t), (Pauses{{1.0, 2.0}}));
  }
  {
    SCOPED_TRACE("a pause opened before the origin and closed after it starts at the origin");
    Timeline t;
    t.pause(105);
    EXPECT_TRUE(t.fixOrigin(104));
    t.resume(106);
    Timeline u;
    u.pause(90);
    u.resume(95);
    u.pause(96);
    // 95.5 lies between the closed pause and the open one, so it is accepted. While the second
    // pause is open, later positions stay at 96 - 95.5 = 0.5.
    EXPECT_TRUE(u.fixOrigin(95.5));
    EXPECT_EQ(u.position(200), 0.5);
    u.resume(97);
    EXPECT_EQ(exported(u), (Pauses{{0.5, 1.0}}));
    EXPECT_EQ(exported(t), (Pauses{{1.0, 1.0}}));
  }
}

TEST(Timeline, ConcurrentReadersSeeConsistentAnswers) {
  Timeline t;
  t.fixOrigin(0);
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      t.pause(1000 + 2 * i);
      t.resume(1001 + 2 * i);
    }
  });
  // Video time never runs backwards for increasing host times below the pauses.
  double last = -1;
  // The queried times run from 500 to just under 700, while the pauses begin at 1000. However many
  // pauses the other thread has added, the answers must keep rising.
  for (int i = 0; i < 20000; ++i) {
    auto v = t.videoTime(500 + i * 0.01);
    ASSERT_TRUE(v.has_value());
    EXPECT_GT(*v, last);
    last = *v;
  }
  // Joining first makes the count final. The pauses are 1 s long with 1 s between them, so none
  // merge.
  writer.join();
  EXPECT_EQ(t.pausesInVideoTime().size(), 2000u);
}

}  // namespace
}  // namespace vireo
