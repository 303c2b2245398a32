// Maps host-clock time (seconds) to video time (seconds from the first frame,
// pauses cut out). Shared by the main queue and the recording queue; every
// operation holds the lock for its whole body.
#pragma once

#include <mutex>
#include <optional>
#include <vector>

namespace vireo {

class Timeline {
 public:
  struct Pause {
    double start = 0;  // host seconds
    double end = 0;
  };
  struct VideoPause {
    double at = 0;        // video seconds
    double duration = 0;  // seconds
  };

  // True when this call set the origin.
  bool fixOrigin(double h);
  // Video time of a sample taken at h, or nothing when it must be left out.
  std::optional<double> videoTime(double h) const;
  // The earliest host time at or after h that has a video time: h itself,
  // the origin for a time before it, the end of the closed pause h falls
  // in. Nothing without an origin or inside the open pause.
  std::optional<double> nextRecorded(double h) const;
  // The video position at which the first pause that begins after h (a
  // closed one or the open one) begins: where the samples that follow h stop
  // belonging to the recording. Nothing without an origin or such a pause.
  std::optional<double> nextPauseAt(double h) const;
  // The video position at h, frozen inside pauses, never negative.
  double position(double h) const;
  void pause(double h);
  // True when a pause was open.
  bool resume(double h);
  bool isPaused() const;
  std::optional<double> origin() const;
  std::vector<VideoPause> pausesInVideoTime() const;

 private:
  double positionLocked(double h) const;

  mutable std::mutex lock_;
  std::optional<double> t0_;
  std::vector<Pause> closedPauses_;
  std::optional<double> openPause_;
};

}  // namespace vireo
