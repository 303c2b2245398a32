#include "platform/ffmpeg/live_audio_mix.h"

#include <algorithm>
#include <limits>
#include <optional>

namespace vireo {

namespace {

// The mixed track waits for its slowest source, but no longer than this
// behind the picture (seconds): a source that stalls counts as silence in
// the mix instead of piling up the other sources' samples until the stop.
constexpr double kMixLagSeconds = 3.0;

}  // namespace

LiveAudioMix::LiveAudioMix(std::shared_ptr<AudioMixer> mixer, AudioEncoder& track, std::vector<AudioEncoder*> sources)
    : mixer_(std::move(mixer)), track_(track), sources_(std::move(sources)) {
  for (size_t i = 0; i < sources_.size(); ++i) {
    sources_[i]->setTap([this, i](int64_t position, const float* const* planes, int channels, int count) {
      if (intact_) mixer_->addSource(i, position, planes, channels, count);
    });
  }
}

bool LiveAudioMix::isSource(const AudioEncoder& a) const {
  return std::find(sources_.begin(), sources_.end(), &a) != sources_.end();
}

void LiveAudioMix::advance(int64_t videoSamples, int64_t limit) {
  int64_t reach = std::numeric_limits<int64_t>::max();
  for (const AudioEncoder* a : sources_) reach = std::min(reach, a->sent());
  if (videoSamples >= 0) {
    const auto lag = static_cast<int64_t>(kMixLagSeconds * track_.settings().sampleRate);
    reach = std::max(reach, videoSamples - lag);
  }
  mixUntil(reach, limit);
}

void LiveAudioMix::mixUntil(int64_t end, int64_t limit) {
  if (!intact_) return;
  const int64_t from = track_.queued();
  std::vector<float> pcm;
  int64_t frames = 0;
  if (end > from) {
    std::optional<std::vector<float>> mixed = mixer_->takeUntil(end);
    frames = end - from;
    if (!mixed || mixed->size() != static_cast<size_t>(frames * track_.settings().channels)) {
      drop();
      return;
    }
    pcm = std::move(*mixed);
  }
  if (track_.appendInterleaved(pcm, frames, limit) < 0) drop();
}

void LiveAudioMix::finish(int64_t endSamples) {
  if (!intact_) return;
  int64_t end = endSamples;
  if (end < 0) {
    for (const AudioEncoder* a : sources_) end = std::max(end, a->sent());
  }
  mixUntil(end, -1);
  if (intact_ && track_.finish(endSamples) < 0) drop();
}

void LiveAudioMix::drop() {
  // The sources hold everything the mix would have: the finished file lists
  // them instead, and the caller mixes them afterwards.
  intact_ = false;
  track_.dropPending();
}

std::vector<size_t> LiveAudioMix::tracksLeftOut() const {
  std::vector<size_t> out;
  if (intact_) {
    for (const AudioEncoder* a : sources_) out.push_back(static_cast<size_t>(a->stream()->index));
  } else {
    out.push_back(static_cast<size_t>(track_.stream()->index));
  }
  return out;
}

}  // namespace vireo
