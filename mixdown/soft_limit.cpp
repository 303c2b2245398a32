#include "mixdown/soft_limit.h"

#include <cmath>
#include <vector>

namespace vireo::Mixdown {

float limitValue(float x) {
  float magnitude = std::fabs(x);
  if (!(magnitude > kLimitThreshold)) return x;
  // Kept in single precision throughout so results match to the last bit.
  float bent = kLimitThreshold + kLimitSpan * std::tanh((magnitude - kLimitThreshold) / kLimitSpan);
  return std::copysign(bent, x);
}

MixSample softLimit(const MixSample& buffer, int64_t& limiterCount) {
  if (!buffer.pcm || buffer.format.channels <= 0 || buffer.pcm->empty()) return buffer;
  const std::vector<float>& in = *buffer.pcm;
  size_t first = 0;
  while (first < in.size() && !(std::fabs(in[first]) > kLimitThreshold)) ++first;
  if (first == in.size()) return buffer;  // the common case: the platform's data passes on

  auto out = std::make_shared<std::vector<float>>(in);
  int64_t changed = 0;
  for (size_t i = first; i < out->size(); ++i) {
    float& x = (*out)[i];
    if (std::fabs(x) > kLimitThreshold) {
      x = limitValue(x);
      ++changed;
    }
  }
  limiterCount += changed;
  MixSample limited = buffer;
  limited.pcm = std::move(out);
  return limited;
}

}  // namespace vireo::Mixdown
