// The encoder's input picture: limited-range BT.709 YUV 4:2:0, filled from
// BGRA frames with libswscale.
#pragma once

#include <memory>

#include "platform/ffmpeg/ffmpeg_util.h"
#include "platform/pixel_buffer.h"

namespace vireo {

class PictureConverter {
 public:
  // Nullptr when the converter or the picture cannot be made.
  static std::unique_ptr<PictureConverter> create(int width, int height);

  // Converts `frame` (of the picture's size) into the picture.
  int fill(const std::shared_ptr<PixelBuffer>& frame);
  // The picture, holding the last frame filled in.
  AVFrame* picture() const { return yuv_.get(); }

 private:
  PictureConverter() = default;

  ff::SwsPtr sws_;
  ff::FramePtr yuv_;
};

}  // namespace vireo
