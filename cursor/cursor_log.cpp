/*
 * Turns pointer samples into one JSON text on the video's time line. The samples are walked in
 * order, filtered, converted by the timeline and appended to four column strings that gain one
 * entry each per write, so equal positions belong together. The shapes, screen, start time and
 * pauses are then joined on in a fixed key order.
 */
#include "cursor/cursor_log.h"

#include <cmath>
#include <optional>

#include "common/decimal.h"
#include "common/json_value.h"
#include "platform/clock.h"

namespace vireo {
namespace {

struct Columns {
  std::string t, x, y, s;
  int64_t count = 0;

  void write(const CursorTrack::Sample& sample, double ms) {
    const char* separator = count > 0 ? "," : "";
    // Appended in two steps: g++ 12 takes `separator + std::string&&` for
    // an overlapping copy (-Wrestrict) once inlined.
    t.append(separator).append(formatDecimal(ms, 1));
    x.append(separator).append(formatDecimal(sample.x, 2));
    y.append(separator).append(formatDecimal(sample.y, 2));
    s.append(separator).append(std::to_string(std::max(sample.shape, 0)));
    ++count;
  }
};

std::string shapesText(const std::vector<CursorShapes::Shape>& shapes) {
  JsonArray list;
  for (const auto& shape : shapes) list.push_back(shapeObject(shape));
  return serializeJson(JsonValue(std::move(list))).value_or("[]");
}

}  // namespace

ClockReading readClocks() { return ClockReading{hostTimeNow(), wallTimeNow()}; }

CursorLog buildCursorLog(const Timeline& timeline, const std::vector<CursorShapes::Shape>& shapes,
                         uint32_t displayId, double endHost, const Rect& rect, double scale,
                         double hz, const CursorTrack& track,
                         const std::function<ClockReading()>& clocks) {
  const std::optional<double> t0 = timeline.origin();
  // Without an origin the bound is endHost, so earlier samples all count as before the start and
  // at most the newest of them is written.
  const double startBound = t0 ? *t0 : endHost;

  // Samples from before the video's first frame: only the newest is kept and
  // written at time 0, unless a sample falls exactly on 0.
  Columns columns;
  std::optional<CursorTrack::Sample> pending;
  const auto& samples = track.samples();
  for (size_t k = 0; k < samples.size(); ++k) {
    const CursorTrack::Sample& sample = samples[k];
    const double h = sample.host;
    // NaN compares false with everything, so without its own test such a time would pass both
    // bounds.
    if (std::isnan(h) || h > endHost) continue;
    if (h < startBound) {
      if (k + 1 == samples.size()) {
        // The newest position before the start supersedes the pending one.
        pending.reset();
        columns.write(sample, 0);
        break;
      }
      pending = sample;
      continue;
    }
    const std::optional<double> v = timeline.videoTime(h);
    // A sample without a video time is dropped, while the pending one waits for the next that has
    // one.
    if (!v) continue;
    if (pending) {
      // If the first sample in the video is at 0.020 s, the pending position is written at 0 ms
      // and that sample at 20 ms. A sample at exactly 0 replaces the pending one.
      if (*v > 0) columns.write(*pending, 0);
      pending.reset();
    }
    columns.write(sample, *v * 1000);
  }
  // Still set when no later sample had a video time, for example when the remaining ones lie after
  // endHost.
  if (pending) columns.write(*pending, 0);

  std::string pauses;
  for (const auto& pause : timeline.pausesInVideoTime()) {
    if (!pauses.empty()) pauses += ",";
    pauses += "{\"at\":" + formatDecimal(pause.at * 1000, 1) +
              ",\"durationMs\":" + formatDecimal(pause.duration * 1000, 1) + "}";
  }

  std::string startUnixMs = "null";
  if (const std::optional<double> origin = timeline.origin()) {
    const ClockReading now = clocks();
    // Carries the origin over to the wall clock: with host time 110, origin 100 and Unix time
    // 1000, the start was 10 s ago, so 990 s is written as 990000.
    startUnixMs = formatDecimal((now.unixSeconds - (now.host - *origin)) * 1000, 0);
  }

  std::string text = "{\"version\":1,\"clock\":\"video-pts\"";
  text += ",\"t\":[" + columns.t + "]";
  text += ",\"x\":[" + columns.x + "]";
  text += ",\"y\":[" + columns.y + "]";
  text += ",\"s\":[" + columns.s + "]";
  text += ",\"shapes\":" + shapesText(shapes);
  text += ",\"screen\":{\"rect\":{\"x\":" + formatDecimal(rect.x, 2) +
          ",\"y\":" + formatDecimal(rect.y, 2) + ",\"width\":" + formatDecimal(rect.width, 2) +
          ",\"height\":" + formatDecimal(rect.height, 2) + "},\"scale\":" +
          formatDecimal(scale, 4) + ",\"displayId\":" + std::to_string(displayId) + "}";
  text += ",\"startUnixMs\":" + startUnixMs;
  text += ",\"pauses\":[" + pauses + "]";
  text += ",\"sampleHz\":" + formatDecimal(hz, 2);
  text += "}\n";
  return CursorLog{std::move(text), columns.count};
}

}  // namespace vireo
