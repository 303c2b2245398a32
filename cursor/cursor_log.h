// The cursor log file: the track's samples on the video clock, the shapes,
// the captured screen, the pauses and the sampling rate, as one JSON line with
// a fixed layout. Built once at stop, after the sampler has stopped.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "capture/timeline.h"
#include "common/geometry.h"
#include "cursor/cursor_shapes.h"
#include "cursor/cursor_track.h"

namespace vireo {

// The host clock and the wall clock read at about the same moment.
struct ClockReading {
  double host = 0;         // host-clock seconds
  double unixSeconds = 0;  // seconds since 1970-01-01 UTC
};
ClockReading readClocks();

struct CursorLog {
  std::string text;  // ends with a line feed
  int64_t samples = 0;  // entries in the "t" column
};

// `endHost` is the host time at which the stop was requested; `rect` the
// captured area in global points. `clocks` is read for "startUnixMs".
CursorLog buildCursorLog(const Timeline& timeline, const std::vector<CursorShapes::Shape>& shapes,
                         uint32_t displayId, double endHost, const Rect& rect, double scale,
                         double hz, const CursorTrack& track,
                         const std::function<ClockReading()>& clocks = readClocks);

}  // namespace vireo
