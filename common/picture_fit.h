// Fitting a picture of one size into a frame of another: where it goes
// (whole pixels, aspect ratio kept, centred) and the copy that scales it
// there. A recorded window that changes size is fitted into the size the
// recording started with.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/geometry.h"

namespace vireo {

// Where a `width` x `height` picture goes inside an `outWidth` x
// `outHeight` frame: as large as fits with its aspect ratio kept, centred.
// A picture that already fits within a pixel each way (an odd size in an
// even frame) stays unscaled. Empty for empty sizes.
PixelRect fitInside(int width, int height, int outWidth, int outHeight);

// Copies a BGRA picture into `place` of a BGRA frame, scaled by nearest
// pixel (a recording's frames are scaled again by the encoder's converter;
// this keeps the copy cheap), and paints the rest of the frame black.
void fitPicture(const uint8_t* src, size_t srcStride, int srcWidth, int srcHeight, uint8_t* dst, size_t dstStride,
                int dstWidth, int dstHeight, const PixelRect& place);

}  // namespace vireo
