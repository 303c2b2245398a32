#include "platform/ffmpeg/picture_converter.h"

extern "C" {
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cstring>

namespace vireo {

namespace {

// Converters kept for the sizes of changed areas: a scrolling window or a
// typing line changes the same area frame after frame.
constexpr size_t kRectConverters = 8;
// Past this share of the picture, one whole (threaded) conversion is cheaper.
constexpr double kWholeShare = 0.6;

// BGRA to limited-range BT.709 4:2:0, the matrix the stream is tagged with.
ff::SwsPtr makeConverter(int width, int height, int threads) {
  ff::SwsPtr sws(sws_alloc_context());
  if (!sws) return nullptr;
  SwsContext* s = sws.get();
  av_opt_set_int(s, "srcw", width, 0);
  av_opt_set_int(s, "srch", height, 0);
  av_opt_set_int(s, "src_format", AV_PIX_FMT_BGRA, 0);
  av_opt_set_int(s, "dstw", width, 0);
  av_opt_set_int(s, "dsth", height, 0);
  av_opt_set_int(s, "dst_format", AV_PIX_FMT_YUV420P, 0);
  // Chroma from every source pixel, averaged 2x2: this keeps the SIMD input
  // conversion (the default halves chroma first in plain C) and costs about
  // half as much per frame.
  av_opt_set_int(s, "sws_flags", SWS_AREA | SWS_FULL_CHR_H_INP, 0);
  av_opt_set_int(s, "threads", threads, 0);
  if (sws_init_context(s, nullptr, nullptr) < 0) return nullptr;
  sws_setColorspaceDetails(s, sws_getCoefficients(SWS_CS_DEFAULT), 1, sws_getCoefficients(SWS_CS_ITU709), 0, 0,
                           1 << 16, 1 << 16);
  return sws;
}

}  // namespace

std::unique_ptr<PictureConverter> PictureConverter::create(int width, int height) {
  std::unique_ptr<PictureConverter> c(new PictureConverter(width, height));
  // Slices of a whole frame converted in parallel: the conversion would
  // otherwise hold back the encoder's own threads.
  c->whole_ = makeConverter(width, height, 0);
  c->yuv_.reset(av_frame_alloc());
  if (!c->whole_ || !c->yuv_) return nullptr;
  AVFrame* yuv = c->yuv_.get();
  yuv->format = AV_PIX_FMT_YUV420P;
  yuv->width = width;
  yuv->height = height;
  yuv->color_primaries = AVCOL_PRI_BT709;
  yuv->color_trc = AVCOL_TRC_BT709;
  yuv->colorspace = AVCOL_SPC_BT709;
  yuv->color_range = AVCOL_RANGE_MPEG;
  if (av_frame_get_buffer(yuv, 0) < 0) return nullptr;
  return c;
}

int PictureConverter::fill(const PixelBuffer& frame) {
  // An encoder that still holds the picture gets a copy of it here, so the
  // unchanged parts stay right.
  int rc = av_frame_make_writable(yuv_.get());
  if (rc < 0) return rc;
  std::optional<std::vector<DamageRect>> changed;
  // An odd size spreads the chroma filter's positions over the whole frame,
  // so only even sizes convert by areas.
  if (frame.damageLog() && frame.damageLog() == lastLog_ && width_ % 2 == 0 && height_ % 2 == 0) {
    changed = lastLog_->changedBetween(lastFrame_, frame.frameNumber());
  }
  // Forgotten until the fill is done: a failed one leaves the picture unknown.
  lastLog_.reset();
  lastFrame_ = 0;
  lastChanged_.reset();
  int64_t area = 0;
  if (changed) {
    for (DamageRect& r : *changed) r = alignRect(r, kGrid, width_, height_);
    mergeOverlapping(*changed);
    for (const DamageRect& r : *changed) area += int64_t(r.width) * r.height;
  }
  if (!changed || area > kWholeShare * width_ * height_) {
    rc = convertWhole(frame);
    area = int64_t(width_) * height_;
  } else {
    for (const DamageRect& r : *changed) {
      rc = convertRect(frame, r);
      if (rc < 0) break;
    }
  }
  if (rc < 0) return rc;
  lastConverted_ = area;
  lastChanged_ = std::move(changed);
  lastLog_ = frame.damageLog();
  lastFrame_ = frame.frameNumber();
  return 0;
}

int PictureConverter::convertWhole(const PixelBuffer& frame) {
  ff::FramePtr src(av_frame_alloc());
  if (!src) return AVERROR(ENOMEM);
  src->format = AV_PIX_FMT_BGRA;
  src->width = width_;
  src->height = height_;
  src->data[0] = frame.baseAddress();
  src->linesize[0] = static_cast<int>(frame.bytesPerRow());
  // The frame API is the one that converts slices in parallel; it wants a
  // buffer reference, which lets the converter read the frame in place. The
  // caller holds the frame until the conversion returns, and the converter
  // lets go of its references by then.
  src->buf[0] = av_buffer_create(frame.baseAddress(), frame.bytesPerRow() * static_cast<size_t>(height_),
                                 [](void*, uint8_t*) {}, nullptr, AV_BUFFER_FLAG_READONLY);
  if (!src->buf[0]) return AVERROR(ENOMEM);
  int rc = sws_scale_frame(whole_.get(), yuv_.get(), src.get());
  return rc < 0 ? rc : 0;
}

int PictureConverter::convertRect(const PixelBuffer& frame, const DamageRect& r) {
  // The converter's chroma filters reach a few pixels past an area's edge,
  // where a whole conversion sees the neighbours: the area is converted with
  // a margin of a grid cell into scratch planes, and only its inside is kept.
  const DamageRect e = alignRect({r.x - kGrid, r.y - kGrid, r.width + 2 * kGrid, r.height + 2 * kGrid}, kGrid,
                                 width_, height_);
  SwsContext* sws = rectConverter(e.width, e.height);
  if (!sws) return AVERROR(ENOMEM);
  if (!scratch_ || scratch_->width < e.width || scratch_->height < e.height) {
    ff::FramePtr scratch(av_frame_alloc());
    if (!scratch) return AVERROR(ENOMEM);
    scratch->format = AV_PIX_FMT_YUV420P;
    scratch->width = std::max(e.width, scratch_ ? scratch_->width : 0);
    scratch->height = std::max(e.height, scratch_ ? scratch_->height : 0);
    int rc = av_frame_get_buffer(scratch.get(), 0);
    if (rc < 0) return rc;
    scratch_ = std::move(scratch);
  }
  const uint8_t* src[4] = {frame.baseAddress() + size_t(e.y) * frame.bytesPerRow() + size_t(e.x) * 4, nullptr,
                           nullptr, nullptr};
  const int srcStride[4] = {static_cast<int>(frame.bytesPerRow()), 0, 0, 0};
  int rc = sws_scale(sws, src, srcStride, 0, e.height, scratch_->data, scratch_->linesize);
  if (rc < 0) return rc;
  // The grid is even, so the chroma planes' areas start at half the position.
  AVFrame* yuv = yuv_.get();
  for (int p = 0; p < 3; ++p) {
    const int shift = p == 0 ? 0 : 1;
    const int x = r.x >> shift, y = r.y >> shift;
    const int w = (r.width + shift) >> shift, h = (r.height + shift) >> shift;
    const int sx = (r.x - e.x) >> shift, sy = (r.y - e.y) >> shift;
    for (int row = 0; row < h; ++row) {
      std::memcpy(yuv->data[p] + size_t(y + row) * yuv->linesize[p] + x,
                  scratch_->data[p] + size_t(sy + row) * scratch_->linesize[p] + sx, size_t(w));
    }
  }
  return 0;
}

SwsContext* PictureConverter::rectConverter(int width, int height) {
  auto it = std::find_if(rects_.begin(), rects_.end(),
                         [&](const RectConverter& c) { return c.width == width && c.height == height; });
  if (it == rects_.end()) {
    // Small areas on one thread: slice threads cost more than they save there.
    ff::SwsPtr sws = makeConverter(width, height, 1);
    if (!sws) return nullptr;
    if (rects_.size() >= kRectConverters) rects_.pop_back();
    rects_.insert(rects_.begin(), RectConverter{width, height, std::move(sws)});
  } else if (it != rects_.begin()) {
    std::rotate(rects_.begin(), it, it + 1);
  }
  return rects_.front().sws.get();
}

}  // namespace vireo
