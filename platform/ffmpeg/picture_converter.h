// The encoder's input picture: limited-range BT.709 YUV 4:2:0, filled from
// BGRA frames with libswscale. The picture keeps what it was last filled
// from, so a frame whose source logs its damage (platform/frame_damage.h)
// converts only what changed since; the rest of the picture is already
// right. Changed areas are converted on a 16-pixel grid, where the
// converter's chroma averaging and dither pattern line up with those of a
// whole frame: the picture is the same either way.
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
  static constexpr int kGrid = 16;

  // Nullptr when the converter or the picture cannot be made.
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
  int convertWhole(const PixelBuffer& frame);
  int convertRect(const PixelBuffer& frame, const DamageRect& r);
  // A converter for areas of `width` x `height`, from a few kept.
  SwsContext* rectConverter(int width, int height);

  int width_;
  int height_;
  ff::SwsPtr whole_;
  struct RectConverter {
    int width;
    int height;
    ff::SwsPtr sws;
  };
  std::vector<RectConverter> rects_;  // the most recently used first
  ff::FramePtr yuv_;
  // Where changed areas are converted, with their margins.
  ff::FramePtr scratch_;
  // The frame the picture was last filled from.
  std::shared_ptr<const FrameDamageLog> lastLog_;
  uint64_t lastFrame_ = 0;
  int64_t lastConverted_ = 0;
  std::optional<std::vector<DamageRect>> lastChanged_;
};

}  // namespace vireo
