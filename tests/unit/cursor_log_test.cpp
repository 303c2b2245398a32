/*
 * Checks the JSON text that buildCursorLog makes from a Timeline, a CursorTrack and a list of
 * shapes. Samples and pauses go in on the host clock in seconds and come out in milliseconds on
 * the video clock, which starts at the first frame and stands still during pauses. One test
 * compares a whole document byte for byte; the others cut out or search for the part they are
 * about. Fixed clocks and a build helper with defaults keep the output the same on each run.
 */
#include "cursor/cursor_log.h"

#include <gtest/gtest.h>

namespace vireo {
namespace {

constexpr double kT0 = 1000;  // host seconds of the first frame

const std::vector<CursorShapes::Shape> kArrowOnly = {{"arrow", {4, 4}, {17, 23}, false}};
const Rect kScreen{0, 0, 1512, 982};

// Host second kT0 + 10 is paired with Unix second 1765780010, so a first frame at kT0 falls at
// 1765780000 s, the startUnixMs of 1765780000000 expected below.
ClockReading fixedClocks() { return ClockReading{kT0 + 10, 1765780010}; }

CursorLog build(const Timeline& timeline, const CursorTrack& track, double end = kT0 + 60,
                double scale = 2, const std::vector<CursorShapes::Shape>& shapes = kArrowOnly) {
  return buildCursorLog(timeline, shapes, 1, end, kScreen, scale, 120, track, fixedClocks);
}

// Cuts out the t, x, y and s columns: from + 1 skips the leading comma, and the cut stops before
// the comma ahead of shapes. Both marks must be in the text, as the find results are not checked.
std::string columnsOf(const std::string& text) {
  const size_t from = text.find(",\"t\":");
  const size_t to = text.find(",\"shapes\":");
  return text.substr(from + 1, to - from - 1);
}

TEST(CursorLog, TwoSamplesOneShapeOnePauseToTheByte) {
  Timeline timeline;
  timeline.fixOrigin(kT0);
  // 5 to 7.5005 s is 2500.5 ms, a length that needs a decimal place in the output.
  timeline.pause(kT0 + 5);
  timeline.resume(kT0 + 7.5005);
  CursorTrack track;
  track.append(kT0, 100.5, 200, 0, false);
  track.append(kT0 + 0.0167, 101, 200.25, 0, false);

  const CursorLog log = build(timeline, track, kT0 + 10);
  EXPECT_EQ(log.text,
            R"({"version":1,"clock":"video-pts","t":[0,16.7],"x":[100.5,101],"y":[200,200.25],"s":[0,0],)"
            R"("shapes":[{"id":"arrow","hotspot":{"x":4,"y":4},"size":{"w":17,"h":23},"custom":false}],)"
            R"("screen":{"rect":{"x":0,"y":0,"width":1512,"height":982},"scale":2,"displayId":1},)"
            R"("startUnixMs":1765780000000,"pauses":[{"at":5000,"durationMs":2500.5}],"sampleHz":120})"
            "\n");
  EXPECT_EQ(log.samples, 2);
}

// Before the first frame one sample is held back, the newest, and written at 0 unless another
// falls exactly on that frame. Time in pauses is subtracted: 8.5 s after a pause from 5 to 7.5 s
// gives 6000 ms. Without a first frame there is no video clock, so one sample is written at 0.
TEST(CursorLog, ChoosesAndTimesSamples) {
  struct Sample {
    double host;
    double x;
    int shape;
  };
  struct Case {
    const char* name;
    bool started;
    std::vector<std::pair<double, double>> pauses;  // host start, end
    std::vector<Sample> samples;
    double end;
    std::string columns;
  } cases[] = {
      {"a sample 5 ms before the first frame is written at 0",
       true, {}, {{kT0 - 0.005, 1, 1}, {kT0 + 0.0167, 2, 0}}, kT0 + 60,
       R"("t":[0,16.7],"x":[1,2],"y":[0,0],"s":[1,0])"},
      {"only the newest of several early samples is pending",
       true, {}, {{kT0 - 0.01, 1, 0}, {kT0 - 0.005, 2, 0}, {kT0 + 1, 3, 0}}, kT0 + 60,
       R"("t":[0,1000],"x":[2,3],"y":[0,0],"s":[0,0])"},
      {"a sample exactly at the first frame drops the pending one",
       true, {}, {{kT0 - 0.005, 1, 0}, {kT0, 2, 0}}, kT0 + 60,
       R"("t":[0],"x":[2],"y":[0],"s":[0])"},
      {"samples inside a pause are left out and later ones shifted",
       true, {{kT0 + 5, kT0 + 7.5}}, {{kT0 + 6, 1, 0}, {kT0 + 8.5, 2, 0}}, kT0 + 60,
       R"("t":[6000],"x":[2],"y":[0],"s":[0])"},
      {"samples after the stop are left out",
       true, {}, {{kT0 + 1, 1, 0}, {kT0 + 2.5, 2, 0}}, kT0 + 2,
       R"("t":[1000],"x":[1],"y":[0],"s":[0])"},
      {"a pending sample whose successors are all skipped is still written",
       true, {}, {{kT0 - 1, 1, 0}, {kT0 + 5, 2, 0}}, kT0 + 2,
       R"("t":[0],"x":[1],"y":[0],"s":[0])"},
      {"no first frame: the newest sample before the stop, at 0",
       false, {}, {{kT0 + 1, 1, 0}, {kT0 + 2, 2, 3}, {kT0 + 9, 9, 0}}, kT0 + 5,
       R"("t":[0],"x":[2],"y":[0],"s":[3])"},
      {"a negative shape index is written as 0 and NaN times are skipped",
       true, {}, {{kT0 + 1, 1, -1}, {NAN, 2, 0}}, kT0 + 60,
       R"("t":[1000],"x":[1],"y":[0],"s":[0])"},
      {"no samples", true, {}, {}, kT0 + 60, R"("t":[],"x":[],"y":[],"s":[])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Timeline timeline;
    if (c.started) timeline.fixOrigin(kT0);
    for (const auto& [start, end] : c.pauses) {
      timeline.pause(start);
      timeline.resume(end);
    }
    CursorTrack track;
    for (const auto& s : c.samples) track.append(s.host, s.x, 0, s.shape, true);
    const CursorLog log = build(timeline, track, c.end);
    EXPECT_EQ(columnsOf(log.text), c.columns);
    // The columns start with five characters, "t":[, so the cut holds just the numbers of t.
    // Commas plus one give the sample count, and an empty list counts as 0.
    const std::string t = c.columns.substr(5, c.columns.find(']') - 5);
    EXPECT_EQ(log.samples, t.empty() ? 0 : std::count(t.begin(), t.end(), ',') + 1);
  }
}

TEST(CursorLog, ScreenPausesStartTimeAndRate) {
  struct Case {
    const char* name;
    bool started;
    double scale;
    std::string expectedPiece;
  } cases[] = {
      {"scale to 4 decimals", true, 1.3333333, R"("scale":1.3333,"displayId":1})"},
      {"whole scale without a point", true, 2, R"("scale":2,"displayId":1})"},
      {"no first frame: no start time", false, 2, R"("startUnixMs":null,"pauses":[],"sampleHz":120})"},
      {"start time from both clocks", true, 2, R"("startUnixMs":1765780000000,)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Timeline timeline;
    if (c.started) timeline.fixOrigin(kT0);
    const CursorLog log = build(timeline, CursorTrack{}, kT0 + 60, c.scale, {});
    EXPECT_NE(log.text.find(c.expectedPiece), std::string::npos) << log.text;
    EXPECT_NE(log.text.find(R"("shapes":[],"screen")"), std::string::npos);
  }
}

// The second pause starts at host 4 s, less the 1 s already paused, so its at is 3000.
TEST(CursorLog, PausesInTheOrderTheyHappenedOnTheVideoClock) {
  Timeline timeline;
  timeline.fixOrigin(kT0);
  timeline.pause(kT0 + 1);
  timeline.resume(kT0 + 2);
  timeline.pause(kT0 + 4);
  timeline.resume(kT0 + 4.25);
  timeline.pause(kT0 + 9);  // still open: not listed
  const CursorLog log = build(timeline, CursorTrack{});
  EXPECT_NE(log.text.find(R"("pauses":[{"at":1000,"durationMs":1000},{"at":3000,"durationMs":250}],)"),
            std::string::npos)
      << log.text;
}

}  // namespace
}  // namespace vireo
