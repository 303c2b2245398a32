// The encoder's input picture: limited-range BT.709 YUV 4:2:0, filled from
// BGRA frames (platform/color/bgra_to_i420.h). The picture keeps what it was
// last filled from, so a frame whose source logs its damage
// (platform/frame_damage.h) converts only what changed since; the rest of
// the picture is already right. Each chroma sample depends only on the 2x2
// pixels it covers, so changed areas widened to even edges convert in place
// to exactly what a whole conversion gives.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "platform/ffmpeg/ffmpeg_util.h"
#include "platform/frame_damage.h"
#include "platform/pixel_buffer.h"

namespace vireo {

class PictureConverter {
 public:
  // Nullptr when the picture cannot be made.
  static std::unique_ptr<PictureConverter> create(int width, int height);

  // Converts `frame` (of the picture's size) into the picture: only what
  // changed since the last fill when the frame's log tells.
  int fill(const PixelBuffer& frame);
  // The picture, holding the last frame filled in.
  AVFrame* picture() const { return yuv_.get(); }
  // Pixels converted by the last fill, for tests and benchmarks.
  int64_t lastConvertedPixels() const { return lastConverted_; }
  // Where the last fill changed the picture (on the grid), or nothing when
  // it may have changed anywhere.
  const std::optional<std::vector<DamageRect>>& lastChanged() const { return lastChanged_; }

 private:
  PictureConverter(int width, int height) : width_(width), height_(height) {}
  void convert(const PixelBuffer& frame, const DamageRect& r);

  int width_;
  int height_;
  ff::FramePtr yuv_;
  // The frame the picture was last filled from.
  std::shared_ptr<const FrameDamageLog> lastLog_;
  uint64_t lastFrame_ = 0;
  int64_t lastConverted_ = 0;
  std::optional<std::vector<DamageRect>> lastChanged_;
};

}  // namespace vireo
