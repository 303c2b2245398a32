#include "platform/ffmpeg/video_encoder.h"

extern "C" {
#include <libavutil/cpu.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>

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

bool VideoEncoder::canOpen(const VideoTrackSettings& s, bool globalHeader) {
  if (s.codec == VideoCodec::h264) return openX264(s, globalHeader) != nullptr;
  ff::CodecContextPtr probe;
  return openCodec(s, globalHeader, probe) == 0;
}

std::unique_ptr<X264Encoder> VideoEncoder::openX264(const VideoTrackSettings& s, bool globalHeader) {
  X264Encoder::Options options;
  options.keyFrameInterval = keyFrameInterval(s);
  options.threads = s.realtime ? liveEncoderThreads(s) : 0;
  options.globalHeader = globalHeader;
  return X264Encoder::open(s, options);
}

int VideoEncoder::openCodec(const VideoTrackSettings& s, bool globalHeader, ff::CodecContextPtr& out) {
  const AVCodec* codec = avcodec_find_encoder_by_name("libx265");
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
  ctx->gop_size = keyFrameInterval(s);
  if (!s.allowFrameReordering) ctx->max_b_frames = 0;
  ctx->color_primaries = AVCOL_PRI_BT709;
  ctx->color_trc = AVCOL_TRC_BT709;
  ctx->colorspace = AVCOL_SPC_BT709;
  ctx->color_range = AVCOL_RANGE_MPEG;
  ctx->chroma_sample_location = AVCHROMA_LOC_CENTER;
  if (globalHeader) ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

  AVDictionary* raw = nullptr;
  // Scene cuts would add key frames; a fixed interval keeps fragments and
  // seeking regular.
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
  // A frame forced to be a key frame is an IDR frame, where fragments may start.
  av_dict_set(&raw, "forced-idr", "1", 0);
  int rc = avcodec_open2(ctx.get(), codec, &raw);
  av_dict_free(&raw);
  if (rc < 0) return rc;
  out = std::move(ctx);
  return 0;
}

int VideoEncoder::describeX264Stream() {
  AVCodecParameters* par = stream_->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = AV_CODEC_ID_H264;
  par->format = AV_PIX_FMT_YUV420P;
  par->width = settings_.width;
  par->height = settings_.height;
  par->sample_aspect_ratio = AVRational{1, 1};
  par->bit_rate = settings_.averageBitRate;
  par->color_primaries = AVCOL_PRI_BT709;
  par->color_trc = AVCOL_TRC_BT709;
  par->color_space = AVCOL_SPC_BT709;
  par->color_range = AVCOL_RANGE_MPEG;
  par->chroma_location = AVCHROMA_LOC_CENTER;
  par->video_delay = x264_->reorderDelay();
  const std::vector<uint8_t>& headers = x264_->headers();
  if (!headers.empty()) {
    par->extradata = static_cast<uint8_t*>(av_mallocz(headers.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!par->extradata) return AVERROR(ENOMEM);
    std::memcpy(par->extradata, headers.data(), headers.size());
    par->extradata_size = static_cast<int>(headers.size());
  }
  return 0;
}

std::unique_ptr<VideoEncoder> VideoEncoder::create(const VideoTrackSettings& settings, FragmentMuxer& muxer) {
  std::unique_ptr<VideoEncoder> v(new VideoEncoder(settings, muxer));
  const bool globalHeader = muxer.needsGlobalHeader();
  if (settings.codec == VideoCodec::h264) {
    v->x264_ = openX264(settings, globalHeader);
    if (!v->x264_) return nullptr;
    v->hints_ = std::make_unique<MacroblockHints>(settings.width, settings.height);
  } else if (openCodec(settings, globalHeader, v->encoder_) < 0) {
    return nullptr;
  }
  v->stream_ = muxer.addStream();
  if (!v->stream_) return nullptr;
  v->stream_->time_base = AVRational{1, settings.timeScale};
  v->stream_->avg_frame_rate = AVRational{std::max(1, settings.fps), 1};
  const int rc = v->x264_ ? v->describeX264Stream() : avcodec_parameters_from_context(v->stream_->codecpar, v->encoder_.get());
  if (rc < 0) return nullptr;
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
  const int rc = send(picture, keyDue, !frame);
  if (rc < 0) return rc;
  reached_ = std::max(reached_, pts);
  return 0;
}

int VideoEncoder::send(AVFrame* picture, bool key, bool repeat) {
  if (!x264_) {
    picture->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    const int rc = avcodec_send_frame(encoder_.get(), picture);
    return rc < 0 ? rc : drain(false, -1);
  }
  // What changed since the picture last handed on; a repeat changed nothing.
  if (!repeat) hints_->changed(converter_->lastChanged());
  const std::optional<std::vector<uint8_t>> constant = hints_->take();
  X264Encoder::Picture in;
  for (int p = 0; p < 3; ++p) {
    in.planes[p] = picture->data[p];
    in.strides[p] = picture->linesize[p];
  }
  in.pts = picture->pts;
  in.key = key;
  in.constantBlocks = constant ? constant->data() : nullptr;
  X264Encoder::Packet out;
  const int got = x264_->encode(in, out);
  if (got < 0) return AVERROR_EXTERNAL;
  return got > 0 ? holdX264(out) : 0;
}

int VideoEncoder::holdX264(const X264Encoder::Packet& out) {
  int rc = av_new_packet(packet_.get(), static_cast<int>(out.size));
  if (rc < 0) return rc;
  std::memcpy(packet_->data, out.data, out.size);
  packet_->pts = out.pts;
  packet_->dts = out.dts;
  if (out.key) packet_->flags |= AV_PKT_FLAG_KEY;
  return hold();
}

int VideoEncoder::finish(int64_t endTicks) {
  if (!x264_) {
    const int rc = avcodec_send_frame(encoder_.get(), nullptr);
    return rc < 0 ? rc : drain(true, endTicks);
  }
  for (;;) {
    X264Encoder::Packet out;
    const int got = x264_->flush(out);
    if (got < 0) return AVERROR_EXTERNAL;
    if (got == 0) break;
    const int rc = holdX264(out);
    if (rc < 0) return rc;
  }
  return finishHeld(endTicks);
}

int VideoEncoder::drain(bool flushing, int64_t endTicks) {
  for (;;) {
    int rc = avcodec_receive_packet(encoder_.get(), packet_.get());
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
    if (rc < 0) return rc;
    rc = hold();
    if (rc < 0) return rc;
  }
  return flushing ? finishHeld(endTicks) : 0;
}

int VideoEncoder::hold() {
  if (hasHeld_) {
    const int rc = writeHeld(packet_->pts - held_->pts);
    if (rc < 0) {
      av_packet_unref(packet_.get());
      return rc;
    }
  }
  av_packet_move_ref(held_.get(), packet_.get());
  hasHeld_ = true;
  return 0;
}

int VideoEncoder::finishHeld(int64_t endTicks) {
  if (!hasHeld_) return 0;
  // The last frame lasts until the end of the session (at least one tick).
  const int64_t duration = endTicks > held_->pts ? endTicks - held_->pts : std::max<int64_t>(held_->duration, 1);
  return writeHeld(duration);
}

int VideoEncoder::writeHeld(int64_t duration) {
  held_->duration = std::max<int64_t>(duration, 1);
  hasHeld_ = false;
  return muxer_.write(held_.get(), AVRational{1, settings_.timeScale}, stream_);
}

}  // namespace vireo
