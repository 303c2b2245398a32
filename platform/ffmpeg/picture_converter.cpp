#include "platform/ffmpeg/picture_converter.h"

extern "C" {
#include <libavutil/opt.h>
}

namespace vireo {

std::unique_ptr<PictureConverter> PictureConverter::create(int width, int height) {
  std::unique_ptr<PictureConverter> c(new PictureConverter());
  // BGRA to limited-range BT.709 4:2:0, the matrix the stream is tagged with.
  c->sws_.reset(sws_alloc_context());
  if (!c->sws_) return nullptr;
  SwsContext* sws = c->sws_.get();
  av_opt_set_int(sws, "srcw", width, 0);
  av_opt_set_int(sws, "srch", height, 0);
  av_opt_set_int(sws, "src_format", AV_PIX_FMT_BGRA, 0);
  av_opt_set_int(sws, "dstw", width, 0);
  av_opt_set_int(sws, "dsth", height, 0);
  av_opt_set_int(sws, "dst_format", AV_PIX_FMT_YUV420P, 0);
  // Chroma from every source pixel, averaged 2x2: this keeps the SIMD input
  // conversion (the default halves chroma first in plain C) and costs about
  // half as much per frame.
  av_opt_set_int(sws, "sws_flags", SWS_AREA | SWS_FULL_CHR_H_INP, 0);
  // Slices of one frame converted in parallel: the conversion would
  // otherwise hold back the encoder's own threads.
  av_opt_set_int(sws, "threads", 0, 0);
  if (sws_init_context(sws, nullptr, nullptr) < 0) return nullptr;
  sws_setColorspaceDetails(sws, sws_getCoefficients(SWS_CS_DEFAULT), 1, sws_getCoefficients(SWS_CS_ITU709), 0, 0,
                           1 << 16, 1 << 16);

  c->yuv_.reset(av_frame_alloc());
  if (!c->yuv_) return nullptr;
  c->yuv_->format = AV_PIX_FMT_YUV420P;
  c->yuv_->width = width;
  c->yuv_->height = height;
  c->yuv_->color_primaries = AVCOL_PRI_BT709;
  c->yuv_->color_trc = AVCOL_TRC_BT709;
  c->yuv_->colorspace = AVCOL_SPC_BT709;
  c->yuv_->color_range = AVCOL_RANGE_MPEG;
  if (av_frame_get_buffer(c->yuv_.get(), 0) < 0) return nullptr;
  return c;
}

int PictureConverter::fill(const std::shared_ptr<PixelBuffer>& buffer) {
  PixelBuffer& pixels = *buffer;
  ff::FramePtr src(av_frame_alloc());
  if (!src) return AVERROR(ENOMEM);
  src->format = AV_PIX_FMT_BGRA;
  src->width = pixels.width();
  src->height = pixels.height();
  src->data[0] = pixels.baseAddress();
  src->linesize[0] = static_cast<int>(pixels.bytesPerRow());
  // A buffer reference that owns a share of the pixel buffer lets the
  // converter read the frame in place instead of copying it.
  auto* share = new std::shared_ptr<PixelBuffer>(buffer);
  src->buf[0] = av_buffer_create(
      pixels.baseAddress(), pixels.bytesPerRow() * static_cast<size_t>(pixels.height()),
      [](void* opaque, uint8_t*) { delete static_cast<std::shared_ptr<PixelBuffer>*>(opaque); }, share,
      AV_BUFFER_FLAG_READONLY);
  if (!src->buf[0]) {
    delete share;
    return AVERROR(ENOMEM);
  }
  int rc = av_frame_make_writable(yuv_.get());
  if (rc < 0) return rc;
  rc = sws_scale_frame(sws_.get(), yuv_.get(), src.get());
  return rc < 0 ? rc : 0;
}

}  // namespace vireo
