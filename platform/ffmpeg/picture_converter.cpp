#include "platform/ffmpeg/picture_converter.h"

#include "platform/color/bgra_to_i420.h"

namespace vireo {

std::unique_ptr<PictureConverter> PictureConverter::create(int width, int height) {
  if (width <= 0 || height <= 0) return nullptr;
  std::unique_ptr<PictureConverter> c(new PictureConverter(width, height));
  c->yuv_.reset(av_frame_alloc());
  if (!c->yuv_) return nullptr;
  AVFrame* yuv = c->yuv_.get();
  yuv->format = AV_PIX_FMT_YUV420P;
  yuv->width = width;
  yuv->height = height;
  yuv->color_primaries = AVCOL_PRI_BT709;
  yuv->color_trc = AVCOL_TRC_BT709;
  yuv->colorspace = AVCOL_SPC_BT709;
  yuv->color_range = AVCOL_RANGE_MPEG;
  // Each chroma sample averages the 2x2 pixels around its centre.
  yuv->chroma_location = AVCHROMA_LOC_CENTER;
  if (av_frame_get_buffer(yuv, 0) < 0) return nullptr;
  return c;
}

int PictureConverter::fill(const PixelBuffer& frame) {
  if (frame.width() != width_ || frame.height() != height_) return AVERROR(EINVAL);
  // An encoder that still holds the picture gets a copy of it here, so the
  // unchanged parts stay right.
  int rc = av_frame_make_writable(yuv_.get());
  if (rc < 0) return rc;
  std::optional<std::vector<DamageRect>> changed;
  if (frame.damageLog() && frame.damageLog() == lastLog_) {
    changed = lastLog_->changedBetween(lastFrame_, frame.frameNumber());
  }
  if (changed) {
    // Even edges, so every chroma sample an area touches is made from all
    // its pixels.
    for (DamageRect& r : *changed) r = alignRect(r, 2, width_, height_);
    mergeOverlapping(*changed);
  } else {
    changed.emplace(1, DamageRect{0, 0, width_, height_});
  }
  int64_t area = 0;
  for (const DamageRect& r : *changed) {
    if (r.width <= 0 || r.height <= 0) continue;
    convert(frame, r);
    area += int64_t(r.width) * r.height;
  }
  lastConverted_ = area;
  lastChanged_ = std::move(changed);
  lastLog_ = frame.damageLog();
  lastFrame_ = frame.frameNumber();
  return 0;
}

void PictureConverter::convert(const PixelBuffer& frame, const DamageRect& r) {
  AVFrame* yuv = yuv_.get();
  const I420Area out{
      yuv->data[0] + ptrdiff_t(r.y) * yuv->linesize[0] + r.x,
      yuv->linesize[0],
      yuv->data[1] + ptrdiff_t(r.y / 2) * yuv->linesize[1] + r.x / 2,
      yuv->linesize[1],
      yuv->data[2] + ptrdiff_t(r.y / 2) * yuv->linesize[2] + r.x / 2,
      yuv->linesize[2],
  };
  const uint8_t* bgra = frame.baseAddress() + size_t(r.y) * frame.bytesPerRow() + size_t(r.x) * 4;
  bgraToI420Bt709(bgra, ptrdiff_t(frame.bytesPerRow()), r.width, r.height, out);
}

}  // namespace vireo
