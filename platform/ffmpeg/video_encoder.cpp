#include "platform/ffmpeg/video_encoder.h"

extern "C" {
#include <libavutil/cpu.h>
}

#include <algorithm>
#include <cmath>

namespace vireo {

namespace {

int keyFrameInterval(const VideoTrackSettings& s) {
  int fps = std::max(1, s.fps);
  return std::max(1, static_cast<int>(std::floor(s.maxKeyFrameIntervalSeconds * fps + 1e-9)));
}

// Pixels a second that one x264 "superfast" thread encodes with room to
// spare: 1920x1080 at 60 fps took 6.3 ms a frame on one core of the
// 2-core benchmark machine (bench/encoder_threads_bench.sh).
constexpr double kOneThreadPixelRate = 1920.0 * 1080.0 * 60.0;

// Threads for a live H.264 encoder. Up to 1080p60 one thread keeps up and
// costs a fifth less CPU than slices on two; above it, slices share the
// cores within a frame (frame threads would hold frames back and in memory).
int liveEncoderThreads(const VideoTrackSettings& s) {
  const double pixelRate = double(s.width) * double(s.height) * double(std::max(1, s.fps));
  return pixelRate <= kOneThreadPixelRate ? 1 : std::max(1, av_cpu_count());
}

}  // namespace

int VideoEncoder::openEncoder(const VideoTrackSettings& s, bool globalHeader, ff::CodecContextPtr& out) {
  const char* name = s.codec == VideoCodec::h264 ? "libx264" : "libx265";
  const AVCodec* codec = avcodec_find_encoder_by_name(name);
  if (!codec) return AVERROR_ENCODER_NOT_FOUND;
  ff::CodecContextPtr ctx(avcodec_alloc_context3(codec));
  if (!ctx) return AVERROR(ENOMEM);
  ctx->width = s.width;
  ctx->height = s.height;
  ctx->pix_fmt = AV_PIX_FMT_YUV420P;
  ctx->time_base = AVRational{1, s.timeScale};
  ctx->framerate = AVRational{std::max(1, s.fps), 1};
  ctx->sample_aspect_ratio = AVRational{1, 1};
  ctx->bit_rate = s.averageBitRate;
  int gop = keyFrameInterval(s);
  ctx->gop_size = gop;
  if (!s.allowFrameReordering) ctx->max_b_frames = 0;
  ctx->color_primaries = AVCOL_PRI_BT709;
  ctx->color_trc = AVCOL_TRC_BT709;
  ctx->colorspace = AVCOL_SPC_BT709;
  ctx->color_range = AVCOL_RANGE_MPEG;
  if (globalHeader) ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

  AVDictionary* raw = nullptr;
  // Scene cuts would add key frames; a fixed interval keeps fragments and
  // seeking regular.
  if (s.codec == VideoCodec::h264) {
    // A live recording must keep up with the screen on a small machine
    // (2880x1800 at 60 fps on two cores); "superfast" still keeps CABAC.
    // Offline writing can afford the better quality per bit.
    av_dict_set(&raw, "preset", s.realtime ? "superfast" : "veryfast", 0);
    av_dict_set(&raw, "profile", "high", 0);
    if (s.realtime) {
      // A live frame leaves the encoder as soon as it is encoded: one
      // thread or slices (frame threads would each hold one), no
      // look-ahead, and no waiting for the next frame's time for the rate
      // control. So a still screen's rare repeats reach the file at once,
      // and fewer frames sit in memory.
      av_dict_set(&raw, "x264-params", "cabac=1:scenecut=0:sliced-threads=1:sync-lookahead=0:force-cfr=1", 0);
      av_dict_set_int(&raw, "threads", liveEncoderThreads(s), 0);
    } else {
      av_dict_set(&raw, "x264-params", "cabac=1:scenecut=0", 0);
    }
    // A frame forced to be a key frame is an IDR frame, where fragments may start.
    av_dict_set(&raw, "forced-idr", "1", 0);
  } else {
    av_dict_set(&raw, "preset", "ultrafast", 0);
    av_dict_set(&raw, "profile", "main", 0);
    // x265 prints to standard error by itself unless told not to. A live
    // frame leaves the encoder as soon as it is encoded, as with H.264: no
    // B-frames or look-ahead, one frame at a time (rows still run in
    // parallel), so a still screen's repeats reach the file at once.
    av_dict_set(&raw, "x265-params",
                s.realtime ? "scenecut=0:open-gop=0:log-level=none:bframes=0:rc-lookahead=0:frame-threads=1:cutree=0"
                           : "scenecut=0:open-gop=0:log-level=none",
                0);
    av_dict_set(&raw, "forced-idr", "1", 0);
  }
  int rc = avcodec_open2(ctx.get(), codec, &raw);
  av_dict_free(&raw);
  if (rc < 0) return rc;
  out = std::move(ctx);
  return 0;
}

std::unique_ptr<VideoEncoder> VideoEncoder::create(const VideoTrackSettings& settings, FragmentMuxer& muxer) {
  std::unique_ptr<VideoEncoder> v(new VideoEncoder(settings, muxer));
  if (openEncoder(settings, muxer.needsGlobalHeader(), v->encoder_) < 0) return nullptr;
  v->stream_ = muxer.addStream();
  if (!v->stream_) return nullptr;
  v->stream_->time_base = v->encoder_->time_base;
  v->stream_->avg_frame_rate = v->encoder_->framerate;
  if (avcodec_parameters_from_context(v->stream_->codecpar, v->encoder_.get()) < 0) return nullptr;
  v->converter_ = PictureConverter::create(settings.width, settings.height);
  v->packet_.reset(av_packet_alloc());
  v->held_.reset(av_packet_alloc());
  if (!v->converter_ || !v->packet_ || !v->held_) return nullptr;
  return v;
}

int VideoEncoder::encode(const std::shared_ptr<PixelBuffer>& frame, int64_t pts) {
  // A repeat sends the converted picture that the converter still holds.
  if (frame) {
    int rc = converter_->fill(*frame);
    if (rc < 0) return rc;
  }
  AVFrame* picture = converter_->picture();
  picture->pts = pts;
  // A live screen sends frames only when it changes, so a key frame every
  // so many frames can be minutes apart, and with it the fragment that a
  // crash leaves readable. Key frames are asked for by time as well.
  // (The encoder's own count is kept too, so the two never fall just apart.)
  // A repeated picture needs no key frame: fragments close by time anyway.
  const auto keyTicks = static_cast<int64_t>(settings_.maxKeyFrameIntervalSeconds * settings_.timeScale);
  const bool byTime = frame && (!lastKeyPts_ || pts - *lastKeyPts_ >= keyTicks);
  const bool keyDue = ++framesSinceKey_ >= keyFrameInterval(settings_) || byTime;
  if (keyDue) {
    lastKeyPts_ = pts;
    framesSinceKey_ = 0;
  }
  picture->pict_type = keyDue ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  int rc = avcodec_send_frame(encoder_.get(), picture);
  if (rc < 0) return rc;
  rc = drain(false, -1);
  if (rc < 0) return rc;
  reached_ = std::max(reached_, pts);
  return 0;
}

int VideoEncoder::finish(int64_t endTicks) {
  int rc = avcodec_send_frame(encoder_.get(), nullptr);
  return rc < 0 ? rc : drain(true, endTicks);
}

int VideoEncoder::drain(bool flushing, int64_t endTicks) {
  for (;;) {
    int rc = avcodec_receive_packet(encoder_.get(), packet_.get());
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
    if (rc < 0) return rc;
    if (hasHeld_) {
      rc = writeHeld(packet_->pts - held_->pts);
      if (rc < 0) {
        av_packet_unref(packet_.get());
        return rc;
      }
    }
    av_packet_move_ref(held_.get(), packet_.get());
    hasHeld_ = true;
  }
  if (flushing && hasHeld_) {
    // The last frame lasts until the end of the session (at least one tick).
    int64_t duration = endTicks > held_->pts ? endTicks - held_->pts : std::max<int64_t>(held_->duration, 1);
    return writeHeld(duration);
  }
  return 0;
}

int VideoEncoder::writeHeld(int64_t duration) {
  held_->duration = std::max<int64_t>(duration, 1);
  hasHeld_ = false;
  return muxer_.write(held_.get(), encoder_.get(), stream_);
}

}  // namespace vireo
