// Sums several decoded audio tracks at unit gain on their common timeline and
// hands the sum out in buffers of a fixed number of frames. Each track is
// placed by its buffers' times: a track that starts late or pauses adds
// silence there, overlapping samples of one track are dropped, and the sum
// runs until the longest track ends. Called on one queue only.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/mix_media.h"

namespace vireo::Mixdown {

class AudioMixOutput : public MixReaderOutput {
 public:
  // Every track delivers PCM in `format`. Output times are frames at
  // format.sampleRate counted from the file's zero.
  // A track whose next buffer lies more than `maxGapFrames` after its last
  // one (or after the file's zero) is damaged: filling that gap with silence
  // could write for hours. The mix then stops and error() says why.
  AudioMixOutput(std::vector<std::shared_ptr<MixReaderOutput>> tracks, MixPcmFormat format,
                 int64_t framesPerBuffer = 4096, int64_t maxGapFrames = INT64_MAX);

  MixSample copyNextSampleBuffer() override;

  // Empty unless a damaged track stopped the mix. Read after the pump ended.
  const std::string& error() const { return error_; }

 private:
  // A run of one track's frames on the output timeline.
  struct Piece {
    int64_t start = 0;  // output frame of the first frame used
    int64_t first = 0;  // index of that frame in pcm
    int64_t frames = 0;
    std::shared_ptr<const std::vector<float>> pcm;
  };
  struct Track {
    std::shared_ptr<MixReaderOutput> output;
    std::deque<Piece> pieces;
    int64_t end = 0;  // output frame after the last placed frame
    bool ended = false;
  };

  void place(Track& track, const MixSample& buffer);
  void addInto(Track& track, float* sum, int64_t frames);

  std::vector<Track> tracks_;
  MixPcmFormat format_;
  int64_t framesPerBuffer_;
  int64_t maxGapFrames_;
  int64_t position_ = 0;  // output frame of the next buffer
  std::string error_;
};

}  // namespace vireo::Mixdown
