// The pointer's observations over a recording, in time order. A new
// observation that repeats the last appended one is dropped. Owned by its
// sampler; used on the main queue only.
#pragma once

#include <cmath>
#include <vector>

namespace vireo {

class CursorTrack {
 public:
  struct Sample {
    double host = 0;  // host-clock seconds
    double x = 0;     // global display points
    double y = 0;     // global display points, top-left origin, y down
    int shape = 0;    // index into the shape registry's list
  };

  // Appends unless the position moved by less than 0.001 point on both axes,
  // the shape is the same and `force` is false.
  void append(double host, double x, double y, int shape, bool force);

  const std::vector<Sample>& samples() const { return samples_; }

 private:
  std::vector<Sample> samples_;
  double lastX_ = NAN;
  double lastY_ = NAN;
  int lastShape_ = -1;
};

}  // namespace vireo
