// A deterministic area-averaging resampler for small cursor images.
#pragma once

#include <cstdint>
#include <vector>

namespace vireo {

// Resamples srcW × srcH premultiplied ARGB pixels (alpha in the high byte,
// rows from the top) to dstW × dstH pixels of 4 bytes R, G, B, A, still
// premultiplied. Each output pixel is the area-weighted mean of the source
// pixels it covers, in integer arithmetic, rounded to nearest; so the same
// input gives the same bytes on every machine. Empty for empty sizes or a
// pixel count that does not match.
std::vector<uint8_t> areaAverageToRgba(const std::vector<uint32_t>& argb, int srcW, int srcH,
                                       int dstW, int dstH);

}  // namespace vireo
