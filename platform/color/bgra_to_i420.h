// BGRA pixels to limited-range BT.709 YUV 4:2:0, the encoder's picture
// format. Each chroma sample is the plain average of the 2x2 pixels it
// covers (sited at their centre), or of the pixels left where an odd width or
// height ends in a single column or row. Results are within one code value
// of the exact formula (fixed point with 14 fractional bits, rounded).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vireo {

// Where an area's samples go: each pointer at the area's first sample of
// its plane, rows `...Stride` bytes apart.
struct I420Area {
  uint8_t* y;
  ptrdiff_t yStride;
  uint8_t* u;
  ptrdiff_t uStride;
  uint8_t* v;
  ptrdiff_t vStride;
};

enum class ColorKernel {
  kScalar,
  kAvx2,
};

// The fastest kernel this CPU runs, checked once.
ColorKernel fastestColorKernel();

// Converts `width` x `height` pixels starting at `bgra` (rows `bgraStride`
// bytes apart; alpha is ignored). Every kernel gives the same samples. An
// area converted on its own gives the samples a whole frame does when it
// starts at an even position of that frame.
void bgraToI420Bt709(const uint8_t* bgra, ptrdiff_t bgraStride, int width, int height, const I420Area& out,
                     ColorKernel kernel = fastestColorKernel());

}  // namespace vireo
