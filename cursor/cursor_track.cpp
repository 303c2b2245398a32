#include "cursor/cursor_track.h"

namespace vireo {

namespace {
constexpr double kMinimumMove = 0.001;  // points
}

void CursorTrack::append(double host, double x, double y, int shape, bool force) {
  // NaN differences (the first sample) compare false, so that sample is kept.
  const bool unchanged = std::fabs(x - lastX_) < kMinimumMove &&
                         std::fabs(y - lastY_) < kMinimumMove && shape == lastShape_;
  if (unchanged && !force) return;
  samples_.push_back(Sample{host, x, y, shape});
  lastX_ = x;
  lastY_ = y;
  lastShape_ = shape;
}

}  // namespace vireo
