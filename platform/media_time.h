// A media time: a whole number of ticks over a time scale, as sample
// buffers and writers carry it. Exact for sums of times on related scales.
#pragma once

#include <cstdint>

namespace vireo {

struct MediaTime {
  int64_t value = 0;
  int32_t timescale = 0;  // ticks per second; 0 marks an invalid time

  bool isValid() const { return timescale > 0; }
  // Seconds as a double; NaN for an invalid time.
  double seconds() const;

  // The nearest tick on `timescale` to `seconds` (halves away from zero);
  // invalid when `seconds` is not finite or does not fit.
  static MediaTime fromSeconds(double seconds, int32_t timescale);
  // The same instant on another scale, rounded half away from zero.
  MediaTime convertScale(int32_t newScale) const;
};

// Exact sum and difference: on the least common multiple of the two scales
// when it fits, otherwise on the larger scale with rounding. Invalid when
// either operand is.
MediaTime operator+(MediaTime a, MediaTime b);
MediaTime operator-(MediaTime a, MediaTime b);

}  // namespace vireo
