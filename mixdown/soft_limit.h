// The soft limiter applied to the mixed audio before it is encoded.
#pragma once

#include <bit>
#include <cstdint>

#include "platform/mix_media.h"

namespace vireo::Mixdown {

// Values up to this magnitude pass unchanged.
constexpr float kLimitThreshold = 0.8f;
// 0.94 - 0.8 in single precision: limited values approach 0.94 and never reach it.
constexpr float kLimitSpan = std::bit_cast<float>(uint32_t{0x3E0F5C28});
static_assert(0.94f - 0.8f == kLimitSpan);

// One value through the limiter: |x| > 0.8 (strictly) is bent towards 0.94,
// everything else (0.8 itself, NaN) is returned as it is.
float limitValue(float x);

// Limits every value of a mixed PCM buffer. Returns the same buffer when no
// value exceeded the threshold, else a new buffer with the limited values, the
// same format and time; adds the number of changed values (each channel's
// value counts) to `limiterCount`.
MixSample softLimit(const MixSample& buffer, int64_t& limiterCount);

}  // namespace vireo::Mixdown
