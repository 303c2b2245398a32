// The mixed audio track encoded while recording: the mixer gets exactly the
// samples each source track encodes, where it encodes them, and the mixed
// samples go to a track of their own. A failure ends the mix, not the file:
// the finished file then lists the sources instead.
// Used on the writer's encoder thread once writing has started.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/ffmpeg/audio_encoder.h"
#include "platform/media_writer.h"

namespace vireo {

class LiveAudioMix {
 public:
  // `sources[i]` is the mixer's source i; all share the track's rate. The
  // mix taps them from now on.
  LiveAudioMix(std::shared_ptr<AudioMixer> mixer, AudioEncoder& track, std::vector<AudioEncoder*> sources);

  AudioEncoder& track() const { return track_; }
  bool isSource(const AudioEncoder& a) const;
  // Any thread.
  bool intact() const { return intact_.load(); }

  // Mixes as far as the sources allow, but no more than a few seconds behind
  // the picture at `videoSamples` (samples at the track's rate, -1: no picture
  // yet), and muxes what ends before `limit`.
  void advance(int64_t videoSamples, int64_t limit);
  // Once every source is finished: mixes to `endSamples` (-1: as far as the
  // longest source) and finishes the track.
  void finish(int64_t endSamples);
  // Stream positions the finished file leaves out: the sources of an intact
  // mix, else the mixed track.
  std::vector<size_t> tracksLeftOut() const;

 private:
  void mixUntil(int64_t end, int64_t limit);
  void drop();

  std::shared_ptr<AudioMixer> mixer_;
  AudioEncoder& track_;
  std::vector<AudioEncoder*> sources_;
  std::atomic<bool> intact_{true};
};

}  // namespace vireo
