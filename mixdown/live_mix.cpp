#include "mixdown/live_mix.h"

#include <algorithm>
#include <memory>

#include "mixdown/soft_limit.h"

namespace vireo::Mixdown {

LiveMix::LiveMix(size_t sources, MixPcmFormat format) : sources_(sources), format_(format) {
  if (format_.channels < 1 || format_.channels > 2) broken_ = true;
}

void LiveMix::addSource(size_t source, int64_t position, const float* const* planes, int channels,
                        int64_t frames) {
  if (broken_) return;
  if (source >= sources_.size() || (channels != 1 && channels != format_.channels)) {
    broken_ = true;
    return;
  }
  Source& s = sources_[source];
  const int out = format_.channels;
  // Already handed out (the source lagged and counted as silence there), or
  // already held: those frames are dropped.
  const int64_t skip = std::max<int64_t>(0, std::max(s.end, position_) - position);
  if (skip >= frames) return;
  // A gap counts as silence, as in the source track.
  const int64_t start = position + skip;
  if (start > s.end) s.pending.insert(s.pending.end(), size_t((start - std::max(s.end, position_)) * out), 0.0f);
  for (int64_t i = skip; i < frames; ++i) {
    for (int c = 0; c < out; ++c) s.pending.push_back(planes[channels == 1 ? 0 : c][i]);
  }
  s.end = position + frames;
}

std::optional<std::vector<float>> LiveMix::takeUntil(int64_t end) {
  if (broken_) return std::nullopt;
  if (end <= position_) return std::vector<float>{};
  const int channels = format_.channels;
  const size_t values = size_t((end - position_) * channels);
  auto sum = std::make_shared<std::vector<float>>(values, 0.0f);
  for (Source& s : sources_) {
    const size_t have = std::min(values, s.pending.size());
    for (size_t i = 0; i < have; ++i) (*sum)[i] += s.pending[i];
    s.pending.erase(s.pending.begin(), s.pending.begin() + std::ptrdiff_t(have));
    // Frames it has not delivered by now stay silent in the mix.
    s.end = std::max(s.end, end);
  }
  int64_t count = 0;
  MixSample limited = softLimit(MixSample::pcmAt(sum, format_, position_), count);
  limited_ += count;
  position_ = end;
  return *limited.pcm;
}

}  // namespace vireo::Mixdown
