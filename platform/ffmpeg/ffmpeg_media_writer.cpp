#include "platform/ffmpeg/ffmpeg_media_writer.h"

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/cpu.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/ffmpeg/big_endian.h"
#include "platform/ffmpeg/ffmpeg_util.h"
#include "platform/ffmpeg/fragmented_mp4_file.h"
#include "platform/ffmpeg/mixed_track_mark.h"
#include "platform/ffmpeg/output_file_watch.h"

namespace vireo {

namespace {

// Frames queued or inside the converter. Live: enough to ride out a short
// stall of the encoder; a full queue makes the caller drop frames instead of
// waiting. Offline the producer waits anyway, and two frames keep both sides
// busy with the least memory.
constexpr int kLiveVideoQueueDepth = 4;
constexpr int kOfflineVideoQueueDepth = 2;
constexpr int kAudioQueueDepth = 64;
// A fragment closes at the first key frame at least this long after the
// previous one, and at any frame once it is this long: a still screen sends
// few frames and fewer key frames, and its fragments must still reach the
// file within about a second (microseconds).
constexpr const char* kFragmentMicros = "1000000";
constexpr int kAacFrame = 1024;
// Gaps and overlaps in an audio track longer than this (seconds) become
// silence or are cut; shorter ones are rounding.
constexpr double kAudioTimingSlack = 0.001;
// The mixed track waits for its slowest source, but no longer than this
// behind the picture (seconds): a source that stalls counts as silence in
// the mix instead of piling up the other sources' samples until the stop.
constexpr double kMixLagSeconds = 3.0;

struct FifoDeleter {
  void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
};
using FifoPtr = std::unique_ptr<AVAudioFifo, FifoDeleter>;

int keyFrameInterval(const VideoTrackSettings& s) {
  int fps = std::max(1, s.fps);
  return std::max(1, static_cast<int>(std::floor(s.maxKeyFrameIntervalSeconds * fps + 1e-9)));
}

// Opens the encoder with exactly the settings the track will use.
int openVideoEncoder(const VideoTrackSettings& s, bool globalHeader, ff::CodecContextPtr& out) {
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
      // A live frame leaves the encoder as soon as it is encoded: slices
      // share the cores within a frame (frame threads would each hold one),
      // no look-ahead, and no waiting for the next frame's time for the rate
      // control. So a still screen's rare repeats reach the file at once,
      // and fewer frames sit in memory.
      av_dict_set(&raw, "x264-params", "cabac=1:scenecut=0:sliced-threads=1:sync-lookahead=0:force-cfr=1", 0);
      av_dict_set_int(&raw, "threads", std::max(1, av_cpu_count()), 0);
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

class FfmpegMediaWriter final : public MediaWriter {
 public:
  FfmpegMediaWriter(std::string path, ff::OutputPtr output) : path_(std::move(path)), output_(std::move(output)) {}
  ~FfmpegMediaWriter() override;

  bool canApplyVideoSettings(const VideoTrackSettings& settings) override;
  std::optional<InputId> addVideoInput(const VideoTrackSettings& settings) override;
  std::optional<InputId> addAudioInput(const AudioTrackSettings& settings) override;
  std::optional<InputId> addMixedAudioInput(const AudioMixSettings& settings) override;
  bool mixedAudioIntact() const override { return mixIntact_.load(); }
  bool startWriting() override;
  MediaWriterStatus status() const override;
  std::optional<MediaError> error() const override;
  bool isReadyForMoreMediaData(InputId input) const override;
  bool appendPixelBuffer(InputId input, std::shared_ptr<PixelBuffer> buffer, MediaTime time) override;
  bool appendRepeatedFrame(InputId input, MediaTime time) override;
  bool appendSampleBuffer(InputId input, const AudioSampleBuffer& buffer) override;
  void endSession(MediaTime end) override;
  void finishWriting(std::function<void()> completion) override;
  std::optional<std::string> notFinalReason() const override;
  void cancelWriting() override;

 private:
  static constexpr InputId kVideoInput = 0;

  struct VideoOut {
    VideoTrackSettings settings;
    ff::CodecContextPtr encoder;
    AVStream* stream = nullptr;
    ff::SwsPtr sws;
    ff::FramePtr yuv;
    ff::PacketPtr packet;
    // The newest packet, written once the next one (or the end) gives its duration.
    ff::PacketPtr held;
    bool hasHeld = false;
    // The last key frame asked for: its time in track ticks, frames since.
    std::optional<int64_t> lastKeyPts;
    int framesSinceKey = 0;
    // A frame was appended, so `yuv` holds a picture to repeat.
    bool hasPicture = false;
  };
  struct AudioOut {
    AudioTrackSettings settings;
    ff::CodecContextPtr encoder;
    AVStream* stream = nullptr;
    ff::SwrPtr swr;
    int swrRate = 0;
    int swrChannels = 0;
    FifoPtr fifo;
    ff::FramePtr frame;
    ff::PacketPtr packet;
    std::vector<std::vector<float>> planes;
    // Samples handed to the encoder, 1/sampleRate s: the encoder's time is
    // the track's time, so no recorded sample is cut.
    int64_t sent = 0;
    // The encoder's priming delay. Its first packet starts this long before
    // track time 0; packets are stored `lead` later (media time starts at 0)
    // and the track's edit list starts presentation at media time `lead`.
    int64_t lead = 0;
    // Encoded packets not yet muxed, in encoder time. A packet is muxed once
    // it ends before the newest video frame, which the end of the file
    // cannot precede; the rest wait for the end to trim them.
    std::deque<ff::PacketPtr> pending;
    // This track's place among the mixed track's sources; -1 for none.
    int mixSource = -1;
    // The mixed track: fed by the mixer, never appended to.
    bool isMix = false;
  };
  struct Job {
    enum class Kind { video, audio, finish } kind = Kind::video;
    InputId input = 0;
    std::shared_ptr<PixelBuffer> pixels;  // null for a repeated picture
    int64_t pts = 0;  // video: track ticks; audio: samples at the track's rate
    AudioSampleBuffer audio;
    int64_t endTicks = -1;  // finish: video ticks, -1 when no end was set
    std::function<void()> completion;
  };

  void run();
  void fail(int code);
  // Fails the writer because its file no longer is the output; the code to pass on.
  int outputGone(std::string why);
  bool isWriting() const { return status_ == MediaWriterStatus::writing; }
  int encodeVideo(Job& job);
  // BGRA into `yuv`, the encoder's input picture.
  int convertPicture(const std::shared_ptr<PixelBuffer>& buffer);
  int drainVideo(bool flushing, int64_t endTicks);
  // Writes what the muxer holds as a fragment of its own.
  int closeFragment();
  // Sends what the muxer wrote on to the file.
  int pushToFile();
  int writeHeldVideo(int64_t duration);
  std::unique_ptr<AudioOut> makeAudioOut(const AudioTrackSettings& settings);
  int encodeAudio(AudioOut& a, Job& job);
  // Where the mixed track may run to now (samples at its rate).
  int64_t mixReach() const;
  // Mixes up to `end` and encodes the result; muxes what ends before `limit`.
  // A failure ends the mix, not the file.
  void mixUntil(int64_t end, int64_t limit);
  void dropMix();
  // Stream positions the finished file leaves out: the sources of an
  // intact mix, else the mixed track.
  std::vector<size_t> tracksLeftOut() const;
  int configureResampler(AudioOut& a, int rate, int channels);
  int pullResampled(AudioOut& a, const uint8_t** in, int count);
  int encodeFromFifo(AudioOut& a, bool all, int64_t endSamples);
  int drainAudio(AudioOut& a);
  int writeHeader();
  int writeAudioPacket(AudioOut& a, AVPacket* packet);
  int writeAudioBefore(AudioOut& a, int64_t limit);
  int finishAudio(AudioOut& a, int64_t endSamples);
  int finishFile(int64_t endTicks);
  int writePacket(AVPacket* packet, AVCodecContext* encoder, AVStream* stream);

  std::string path_;
  ff::OutputPtr output_;
  // The file as the muxer writes it, followed to be finished in place.
  std::unique_ptr<FragmentedMp4File> file_;
  // Whether the path still names it, looked at as each fragment arrives.
  std::unique_ptr<OutputFileWatch> watch_;
  uint64_t watchedUpTo_ = 0;
  std::unique_ptr<VideoOut> video_;
  std::vector<std::unique_ptr<AudioOut>> audio_;
  // The mixed track (one of audio_) and what makes its samples.
  AudioOut* mix_ = nullptr;
  std::shared_ptr<AudioMixer> mixer_;
  std::atomic<bool> mixIntact_{false};

  // The newest video frame's time in track ticks (encoder thread only).
  int64_t videoReached_ = -1;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  int pendingVideo_ = 0;
  std::vector<int> pendingAudio_;
  MediaWriterStatus status_ = MediaWriterStatus::unknown;
  std::optional<MediaError> error_;
  // Why a completed file was left fragmented.
  std::optional<std::string> notFinal_;
  int64_t endTicks_ = -1;
  bool stop_ = false;
  std::thread thread_;
};

FfmpegMediaWriter::~FfmpegMediaWriter() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // A finish already asked for is kept: the encoder thread works through
    // the jobs before it, closes the file and runs its completion, then
    // ends by itself. Without one, what is queued is dropped.
    const bool finishQueued =
        std::any_of(jobs_.begin(), jobs_.end(), [](const Job& job) { return job.kind == Job::Kind::finish; });
    if (!finishQueued) stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    // The finish completion may drop the last reference on the encoder
    // thread; that thread touches nothing after the completion returns.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

bool FfmpegMediaWriter::canApplyVideoSettings(const VideoTrackSettings& settings) {
  ff::CodecContextPtr probe;
  return openVideoEncoder(settings, output_->oformat->flags & AVFMT_GLOBALHEADER, probe) == 0;
}

std::optional<MediaWriter::InputId> FfmpegMediaWriter::addVideoInput(const VideoTrackSettings& settings) {
  if (video_ || status_ != MediaWriterStatus::unknown) return std::nullopt;
  auto v = std::make_unique<VideoOut>();
  v->settings = settings;
  if (openVideoEncoder(settings, output_->oformat->flags & AVFMT_GLOBALHEADER, v->encoder) < 0) return std::nullopt;
  v->stream = avformat_new_stream(output_.get(), nullptr);
  if (!v->stream) return std::nullopt;
  v->stream->time_base = v->encoder->time_base;
  v->stream->avg_frame_rate = v->encoder->framerate;
  if (avcodec_parameters_from_context(v->stream->codecpar, v->encoder.get()) < 0) return std::nullopt;

  // BGRA to limited-range BT.709 4:2:0, the matrix the stream is tagged with.
  v->sws.reset(sws_alloc_context());
  if (!v->sws) return std::nullopt;
  SwsContext* sws = v->sws.get();
  av_opt_set_int(sws, "srcw", settings.width, 0);
  av_opt_set_int(sws, "srch", settings.height, 0);
  av_opt_set_int(sws, "src_format", AV_PIX_FMT_BGRA, 0);
  av_opt_set_int(sws, "dstw", settings.width, 0);
  av_opt_set_int(sws, "dsth", settings.height, 0);
  av_opt_set_int(sws, "dst_format", AV_PIX_FMT_YUV420P, 0);
  // Chroma from every source pixel, averaged 2x2: this keeps the SIMD input
  // conversion (the default halves chroma first in plain C) and costs about
  // half as much per frame.
  av_opt_set_int(sws, "sws_flags", SWS_AREA | SWS_FULL_CHR_H_INP, 0);
  // Slices of one frame converted in parallel: the conversion would
  // otherwise hold back the encoder's own threads.
  av_opt_set_int(sws, "threads", 0, 0);
  if (sws_init_context(sws, nullptr, nullptr) < 0) return std::nullopt;
  sws_setColorspaceDetails(sws, sws_getCoefficients(SWS_CS_DEFAULT), 1, sws_getCoefficients(SWS_CS_ITU709), 0, 0,
                           1 << 16, 1 << 16);

  v->yuv.reset(av_frame_alloc());
  v->packet.reset(av_packet_alloc());
  v->held.reset(av_packet_alloc());
  if (!v->yuv || !v->packet || !v->held) return std::nullopt;
  v->yuv->format = AV_PIX_FMT_YUV420P;
  v->yuv->width = settings.width;
  v->yuv->height = settings.height;
  v->yuv->color_primaries = AVCOL_PRI_BT709;
  v->yuv->color_trc = AVCOL_TRC_BT709;
  v->yuv->colorspace = AVCOL_SPC_BT709;
  v->yuv->color_range = AVCOL_RANGE_MPEG;
  if (av_frame_get_buffer(v->yuv.get(), 0) < 0) return std::nullopt;
  video_ = std::move(v);
  return kVideoInput;
}

std::unique_ptr<FfmpegMediaWriter::AudioOut> FfmpegMediaWriter::makeAudioOut(const AudioTrackSettings& settings) {
  if (status_ != MediaWriterStatus::unknown || settings.channels < 1 || settings.sampleRate < 1) return nullptr;
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (!codec) return nullptr;
  auto a = std::make_unique<AudioOut>();
  a->settings = settings;
  a->encoder.reset(avcodec_alloc_context3(codec));
  if (!a->encoder) return nullptr;
  AVCodecContext* enc = a->encoder.get();
  enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
  enc->sample_rate = settings.sampleRate;
  av_channel_layout_default(&enc->ch_layout, settings.channels);
  enc->bit_rate = settings.bitRate;
  enc->time_base = AVRational{1, settings.sampleRate};
  if (output_->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (avcodec_open2(enc, codec, nullptr) < 0) return nullptr;
  a->lead = std::max(enc->initial_padding, 0);
  a->fifo.reset(av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, settings.channels, kAacFrame * 4));
  a->frame.reset(av_frame_alloc());
  a->packet.reset(av_packet_alloc());
  if (!a->fifo || !a->frame || !a->packet) return nullptr;
  // The stream last: a track that fails before it leaves no stream behind.
  a->stream = avformat_new_stream(output_.get(), nullptr);
  if (!a->stream) return nullptr;
  a->stream->time_base = enc->time_base;
  if (avcodec_parameters_from_context(a->stream->codecpar, enc) < 0) return nullptr;
  return a;
}

std::optional<MediaWriter::InputId> FfmpegMediaWriter::addAudioInput(const AudioTrackSettings& settings) {
  if (mix_) return std::nullopt;  // the mixed track is the last audio track
  auto a = makeAudioOut(settings);
  if (!a) return std::nullopt;
  audio_.push_back(std::move(a));
  pendingAudio_.push_back(0);
  return static_cast<InputId>(audio_.size());  // audio inputs follow the video input
}

std::optional<MediaWriter::InputId> FfmpegMediaWriter::addMixedAudioInput(const AudioMixSettings& settings) {
  if (mix_ || !settings.mixer || settings.sources.empty()) return std::nullopt;
  for (size_t i = 0; i < settings.sources.size(); ++i) {
    const int input = settings.sources[i];
    if (input < 1 || input > static_cast<int>(audio_.size())) return std::nullopt;
    const AudioOut& source = *audio_[input - 1];
    const bool repeated = std::count(settings.sources.begin(), settings.sources.end(), input) > 1;
    if (repeated || source.mixSource >= 0 || source.settings.sampleRate != settings.track.sampleRate) {
      return std::nullopt;
    }
  }
  auto a = makeAudioOut(settings.track);
  if (!a) return std::nullopt;
  for (size_t i = 0; i < settings.sources.size(); ++i) audio_[settings.sources[i] - 1]->mixSource = int(i);
  a->isMix = true;
  // A file cut short holds the mix beside its sources; the mark tells them apart.
  ff::markAsMixedTrack(a->stream);
  mix_ = a.get();
  mixer_ = settings.mixer;
  mixIntact_ = true;
  audio_.push_back(std::move(a));
  pendingAudio_.push_back(0);
  return static_cast<InputId>(audio_.size());
}

bool FfmpegMediaWriter::startWriting() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (status_ != MediaWriterStatus::unknown) return false;
  int rc = writeHeader();
  if (rc < 0) {
    status_ = MediaWriterStatus::failed;
    error_ = MediaError{ff::errorText(rc), rc};
    return false;
  }
  file_ = std::make_unique<FragmentedMp4File>(path_);
  watch_ = std::make_unique<OutputFileWatch>(path_);
  status_ = MediaWriterStatus::writing;
  thread_ = std::thread([this] { run(); });
  return true;
}

MediaWriterStatus FfmpegMediaWriter::status() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return status_;
}

std::optional<MediaError> FfmpegMediaWriter::error() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return error_;
}

bool FfmpegMediaWriter::isReadyForMoreMediaData(InputId input) const {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!isWriting()) return false;
  if (input == kVideoInput) {
    if (!video_) return false;
    return pendingVideo_ < (video_->settings.realtime ? kLiveVideoQueueDepth : kOfflineVideoQueueDepth);
  }
  if (input < 1 || input > static_cast<int>(audio_.size()) || audio_[input - 1]->isMix) return false;
  return pendingAudio_[input - 1] < kAudioQueueDepth;
}

bool FfmpegMediaWriter::appendPixelBuffer(InputId input, std::shared_ptr<PixelBuffer> buffer, MediaTime time) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!isWriting()) return false;
  if (input != kVideoInput || !video_ || !buffer || !buffer->baseAddress() ||
      buffer->width() != video_->settings.width || buffer->height() != video_->settings.height ||
      !time.isValid()) {
    status_ = MediaWriterStatus::failed;
    error_ = MediaError{"the frame does not match the video track", AVERROR(EINVAL)};
    return false;
  }
  Job job;
  job.kind = Job::Kind::video;
  job.pixels = std::move(buffer);
  job.pts = time.convertScale(video_->settings.timeScale).value;
  jobs_.push_back(std::move(job));
  ++pendingVideo_;
  video_->hasPicture = true;
  wake_.notify_one();
  return true;
}

bool FfmpegMediaWriter::appendRepeatedFrame(InputId input, MediaTime time) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!isWriting()) return false;
  if (input != kVideoInput || !video_ || !video_->hasPicture || !time.isValid()) {
    status_ = MediaWriterStatus::failed;
    error_ = MediaError{"no frame to repeat", AVERROR(EINVAL)};
    return false;
  }
  Job job;
  job.kind = Job::Kind::video;
  job.pts = time.convertScale(video_->settings.timeScale).value;
  jobs_.push_back(std::move(job));
  ++pendingVideo_;
  wake_.notify_one();
  return true;
}

bool FfmpegMediaWriter::appendSampleBuffer(InputId input, const AudioSampleBuffer& buffer) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!isWriting()) return false;
  bool valid = input >= 1 && input <= static_cast<int>(audio_.size()) && !audio_[input - 1]->isMix && buffer.data &&
               buffer.format &&
               buffer.format->channels >= 1 && buffer.format->sampleRate >= 1 && buffer.numSamples >= 0 &&
               buffer.data->size() >= static_cast<size_t>(buffer.numSamples) * buffer.format->channels &&
               buffer.presentationTime.isValid();
  if (!valid) {
    status_ = MediaWriterStatus::failed;
    error_ = MediaError{"the audio does not match the audio track", AVERROR(EINVAL)};
    return false;
  }
  Job job;
  job.kind = Job::Kind::audio;
  job.input = input;
  job.audio = buffer;
  job.pts = buffer.presentationTime.convertScale(audio_[input - 1]->settings.sampleRate).value;
  jobs_.push_back(std::move(job));
  ++pendingAudio_[input - 1];
  wake_.notify_one();
  return true;
}

void FfmpegMediaWriter::endSession(MediaTime end) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (video_ && end.isValid()) endTicks_ = end.convertScale(video_->settings.timeScale).value;
}

void FfmpegMediaWriter::finishWriting(std::function<void()> completion) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (thread_.joinable() && !stop_) {
      Job job;
      job.kind = Job::Kind::finish;
      job.endTicks = endTicks_;
      job.completion = std::move(completion);
      jobs_.push_back(std::move(job));
      wake_.notify_one();
      return;
    }
    if (status_ == MediaWriterStatus::writing || status_ == MediaWriterStatus::unknown) {
      status_ = MediaWriterStatus::failed;
      if (!error_) error_ = MediaError{"the writer is not writing", AVERROR(EINVAL)};
    }
  }
  // Never started: report from a thread of our own, as a real finish would.
  std::thread([completion = std::move(completion)] { completion(); }).detach();
}

std::optional<std::string> FfmpegMediaWriter::notFinalReason() const {
  std::lock_guard<std::mutex> guard(mutex_);
  if (status_ != MediaWriterStatus::completed) return std::nullopt;
  return notFinal_;
}

void FfmpegMediaWriter::cancelWriting() {
  std::deque<Job> dropped;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (status_ == MediaWriterStatus::writing || status_ == MediaWriterStatus::unknown) {
      status_ = MediaWriterStatus::cancelled;
    }
    stop_ = true;
    dropped.swap(jobs_);
  }
  wake_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  if (output_ && output_->pb) avio_closep(&output_->pb);
  for (auto& job : dropped) {
    if (job.completion) job.completion();
  }
}

void FfmpegMediaWriter::fail(int code) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (status_ == MediaWriterStatus::writing) {
    status_ = MediaWriterStatus::failed;
    error_ = MediaError{ff::errorText(code), code};
  }
}

int FfmpegMediaWriter::outputGone(std::string why) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (status_ == MediaWriterStatus::writing) {
    status_ = MediaWriterStatus::failed;
    error_ = MediaError{std::move(why), AVERROR(ENOENT)};
  }
  return AVERROR(ENOENT);
}

void FfmpegMediaWriter::run() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
      if (stop_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    if (job.kind == Job::Kind::finish) {
      if (status() == MediaWriterStatus::writing) {
        int rc = finishFile(job.endTicks);
        std::lock_guard<std::mutex> guard(mutex_);
        if (status_ == MediaWriterStatus::writing) {
          if (rc < 0) {
            status_ = MediaWriterStatus::failed;
            error_ = MediaError{ff::errorText(rc), rc};
          } else {
            status_ = MediaWriterStatus::completed;
          }
        }
      }
      {
        std::lock_guard<std::mutex> guard(mutex_);
        stop_ = true;
      }
      // The completion may destroy this writer: nothing of it is touched
      // after the call.
      auto completion = std::move(job.completion);
      if (completion) completion();
      return;
    }
    int rc = 0;
    if (status() == MediaWriterStatus::writing) {
      rc = job.kind == Job::Kind::video ? encodeVideo(job) : encodeAudio(*audio_[job.input - 1], job);
    }
    job.pixels.reset();  // back to the pool before the queue shows room
    if (rc < 0) fail(rc);
    std::lock_guard<std::mutex> guard(mutex_);
    if (job.kind == Job::Kind::video) {
      --pendingVideo_;
    } else {
      --pendingAudio_[job.input - 1];
    }
  }
}

int FfmpegMediaWriter::encodeVideo(Job& job) {
  VideoOut& v = *video_;
  // A repeat sends the converted picture that `yuv` still holds.
  if (job.pixels) {
    int rc = convertPicture(job.pixels);
    if (rc < 0) return rc;
  }
  v.yuv->pts = job.pts;
  // A live screen sends frames only when it changes, so a key frame every
  // so many frames can be minutes apart, and with it the fragment that a
  // crash leaves readable. Key frames are asked for by time as well.
  // (The encoder's own count is kept too, so the two never fall just apart.)
  // A repeated picture needs no key frame: fragments close by time anyway.
  const auto keyTicks = static_cast<int64_t>(v.settings.maxKeyFrameIntervalSeconds * v.settings.timeScale);
  const bool byTime = job.pixels && (!v.lastKeyPts || job.pts - *v.lastKeyPts >= keyTicks);
  const bool keyDue = ++v.framesSinceKey >= keyFrameInterval(v.settings) || byTime;
  if (keyDue) {
    v.lastKeyPts = job.pts;
    v.framesSinceKey = 0;
  }
  v.yuv->pict_type = keyDue ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  int rc = avcodec_send_frame(v.encoder.get(), v.yuv.get());
  if (rc < 0) return rc;
  rc = drainVideo(false, -1);
  if (rc < 0) return rc;
  videoReached_ = std::max(videoReached_, job.pts);
  for (auto& a : audio_) {
    const int64_t limit = av_rescale(videoReached_, a->settings.sampleRate, v.settings.timeScale);
    if (a->isMix) {
      mixUntil(mixReach(), limit);
      continue;
    }
    rc = writeAudioBefore(*a, limit);
    if (rc < 0) return rc;
  }
  // A repeat means the screen stands still and nothing else may come for a
  // while: the muxer would keep a lone picture (and its audio) until the
  // next one, so the fragment is closed now and reaches the file.
  if (!job.pixels) rc = closeFragment();
  return rc;
}

int FfmpegMediaWriter::closeFragment() {
  int rc = av_write_frame(output_.get(), nullptr);
  return rc < 0 ? rc : pushToFile();
}

int FfmpegMediaWriter::convertPicture(const std::shared_ptr<PixelBuffer>& buffer) {
  VideoOut& v = *video_;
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
  int rc = av_frame_make_writable(v.yuv.get());
  if (rc < 0) return rc;
  rc = sws_scale_frame(v.sws.get(), v.yuv.get(), src.get());
  return rc < 0 ? rc : 0;
}

int FfmpegMediaWriter::drainVideo(bool flushing, int64_t endTicks) {
  VideoOut& v = *video_;
  for (;;) {
    int rc = avcodec_receive_packet(v.encoder.get(), v.packet.get());
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
    if (rc < 0) return rc;
    if (v.hasHeld) {
      rc = writeHeldVideo(v.packet->pts - v.held->pts);
      if (rc < 0) {
        av_packet_unref(v.packet.get());
        return rc;
      }
    }
    av_packet_move_ref(v.held.get(), v.packet.get());
    v.hasHeld = true;
  }
  if (flushing && v.hasHeld) {
    // The last frame lasts until the end of the session (at least one tick).
    int64_t duration = endTicks > v.held->pts ? endTicks - v.held->pts : std::max<int64_t>(v.held->duration, 1);
    return writeHeldVideo(duration);
  }
  return 0;
}

int FfmpegMediaWriter::writeHeldVideo(int64_t duration) {
  VideoOut& v = *video_;
  v.held->duration = std::max<int64_t>(duration, 1);
  v.hasHeld = false;
  return writePacket(v.held.get(), v.encoder.get(), v.stream);
}

int FfmpegMediaWriter::writePacket(AVPacket* packet, AVCodecContext* encoder, AVStream* stream) {
  av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
  packet->stream_index = stream->index;
  // Fragments are buffered per track by the muxer, so packets need no
  // interleaving across tracks.
  int rc = av_write_frame(output_.get(), packet);
  av_packet_unref(packet);
  return rc < 0 ? rc : pushToFile();
}

int FfmpegMediaWriter::pushToFile() {
  // The muxer hands the file a fragment at a time, but the I/O layer keeps
  // up to its buffer's size: a small fragment (a quiet screen) would wait
  // there for minutes and die with the process. Pushed to the file at once.
  if (!output_->pb) return 0;
  avio_flush(output_->pb);
  if (output_->pb->error < 0) return output_->pb->error;
  const uint64_t written = uint64_t(avio_tell(output_->pb));
  if (file_) file_->follow(written);
  if (watch_ && written > watchedUpTo_) {
    watchedUpTo_ = written;
    if (std::string why = watch_->gone(); !why.empty()) return outputGone(std::move(why));
  }
  return 0;
}

// The initial movie box as bytes: big-endian 32-bit box sizes, no 64-bit ones.
uint32_t readBoxSize(const std::vector<uint8_t>& b, size_t at) { return readBe32(b.data() + at); }
void writeBoxSize(std::vector<uint8_t>& b, size_t at, uint32_t size) { writeBe32(b.data() + at, size); }
bool boxIs(const std::vector<uint8_t>& b, size_t at, const char* type) {
  return std::memcmp(b.data() + at + 4, type, 4) == 0;
}
// The first child box of `type` in [begin, end), or npos.
size_t findBox(const std::vector<uint8_t>& b, size_t begin, size_t end, const char* type) {
  for (size_t at = begin; at + 8 <= end;) {
    uint32_t size = readBoxSize(b, at);
    if (size < 8 || at + size > end) return std::string::npos;
    if (boxIs(b, at, type)) return at;
    at += size;
  }
  return std::string::npos;
}

// Adds to each audio track of the movie box in `header` (ftyp and moov, as
// written for fragments) an edit list whose one edit starts presentation at
// media time `lead[i]` of the i-th audio track and lasts as long as the
// media (duration 0: unknown when the fragments follow). False when the
// boxes are not laid out as expected.
bool addAudioEditLists(std::vector<uint8_t>& header, const std::vector<int64_t>& leads) {
  size_t moov = findBox(header, 0, header.size(), "moov");
  if (moov == std::string::npos) return false;
  size_t audioIndex = 0;
  for (size_t at = moov + 8; at + 8 <= moov + readBoxSize(header, moov);) {
    uint32_t size = readBoxSize(header, at);
    if (size < 8) return false;
    if (!boxIs(header, at, "trak")) {
      at += size;
      continue;
    }
    size_t end = at + size;
    size_t mdia = findBox(header, at + 8, end, "mdia");
    size_t hdlr = mdia == std::string::npos ? mdia : findBox(header, mdia + 8, mdia + readBoxSize(header, mdia), "hdlr");
    size_t tkhd = findBox(header, at + 8, end, "tkhd");
    if (hdlr == std::string::npos || tkhd == std::string::npos || findBox(header, at + 8, end, "edts") != std::string::npos)
      return false;
    // hdlr: size, type, version and flags, pre_defined, handler_type.
    if (std::memcmp(header.data() + hdlr + 16, "soun", 4) != 0 || audioIndex >= leads.size()) {
      at += size;
      continue;
    }
    const int64_t lead = leads[audioIndex++];
    if (lead < 0 || lead > INT32_MAX) return false;
    std::vector<uint8_t> edts(36, 0);
    writeBoxSize(edts, 0, 36);
    std::memcpy(edts.data() + 4, "edts", 4);
    writeBoxSize(edts, 8, 28);
    std::memcpy(edts.data() + 12, "elst", 4);
    writeBoxSize(edts, 20, 1);                               // entry count (after version 0, flags 0)
    writeBoxSize(edts, 24, 0);                               // segment duration: the whole media
    writeBoxSize(edts, 28, static_cast<uint32_t>(lead));     // media time
    writeBoxSize(edts, 32, 0x00010000);                      // rate 1.0
    // An edit list follows the track header.
    header.insert(header.begin() + static_cast<std::ptrdiff_t>(tkhd + readBoxSize(header, tkhd)), edts.begin(),
                  edts.end());
    writeBoxSize(header, at, size + 36);
    writeBoxSize(header, moov, readBoxSize(header, moov) + 36);
    at += size + 36;
  }
  return audioIndex == leads.size();
}

int FfmpegMediaWriter::writeHeader() {
  AVDictionary* raw = nullptr;
  // An empty moov and self-contained fragments: everything up to the last
  // complete fragment survives a crash.
  av_dict_set(&raw, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
  av_dict_set(&raw, "min_frag_duration", kFragmentMicros, 0);
  av_dict_set(&raw, "frag_duration", kFragmentMicros, 0);
  // The muxer writes no edit lists into a movie box that precedes every
  // packet, though the audio priming is known now: the header goes to
  // memory, gets them added, and then goes to the file.
  AVIOContext* file = output_->pb;
  AVIOContext* memory = nullptr;
  int rc = avio_open_dyn_buf(&memory);
  if (rc < 0) {
    av_dict_free(&raw);
    return rc;
  }
  output_->pb = memory;
  rc = avformat_write_header(output_.get(), &raw);
  av_dict_free(&raw);
  uint8_t* bytes = nullptr;
  int size = avio_close_dyn_buf(memory, &bytes);
  output_->pb = file;
  std::vector<uint8_t> header(bytes, bytes + std::max(size, 0));
  av_free(bytes);
  if (rc < 0) return rc;
  std::vector<int64_t> leads;
  for (const auto& a : audio_) leads.push_back(a->lead);
  if (!addAudioEditLists(header, leads)) return AVERROR_BUG;
  avio_write(file, header.data(), static_cast<int>(header.size()));
  avio_flush(file);
  return file->error;
}

int FfmpegMediaWriter::configureResampler(AudioOut& a, int rate, int channels) {
  if (a.swr && a.swrRate == rate && a.swrChannels == channels) return 0;
  if (a.swr) {
    int rc = pullResampled(a, nullptr, 0);
    if (rc < 0) return rc;
  }
  AVChannelLayout inLayout;
  av_channel_layout_default(&inLayout, channels);
  SwrContext* raw = nullptr;
  int rc = swr_alloc_set_opts2(&raw, &a.encoder->ch_layout, AV_SAMPLE_FMT_FLTP, a.settings.sampleRate, &inLayout,
                               AV_SAMPLE_FMT_FLT, rate, 0, nullptr);
  av_channel_layout_uninit(&inLayout);
  ff::SwrPtr swr(raw);
  if (rc < 0) return rc;
  // Timestamp-driven: gaps become silence and overlaps are cut, so every
  // buffer lands at its own time on the track.
  av_opt_set_double(swr.get(), "min_comp", kAudioTimingSlack, 0);
  av_opt_set_double(swr.get(), "min_hard_comp", kAudioTimingSlack, 0);
  rc = swr_init(swr.get());
  if (rc < 0) return rc;
  // The resampler's clock starts where the track currently ends.
  int64_t position = a.sent + av_audio_fifo_size(a.fifo.get());
  swr_next_pts(swr.get(), position * rate);
  a.swr = std::move(swr);
  a.swrRate = rate;
  a.swrChannels = channels;
  return 0;
}

int FfmpegMediaWriter::pullResampled(AudioOut& a, const uint8_t** in, int count) {
  int capacity = swr_get_out_samples(a.swr.get(), count);
  if (capacity < 0) return capacity;
  capacity += kAacFrame;
  int channels = a.settings.channels;
  a.planes.resize(channels);
  std::vector<uint8_t*> out(channels);
  for (int c = 0; c < channels; ++c) {
    a.planes[c].resize(capacity);
    out[c] = reinterpret_cast<uint8_t*>(a.planes[c].data());
  }
  for (;;) {
    int got = swr_convert(a.swr.get(), out.data(), capacity, in, count);
    if (got < 0) return got;
    if (got > 0) {
      int rc = av_audio_fifo_write(a.fifo.get(), reinterpret_cast<void**>(out.data()), got);
      if (rc < 0) return rc;
    }
    // Input is consumed by the first call; later calls only drain.
    if (in != nullptr || got < capacity) break;
  }
  return 0;
}

int FfmpegMediaWriter::encodeAudio(AudioOut& a, Job& job) {
  const AudioSampleBuffer& b = job.audio;
  int rate = static_cast<int>(std::lround(b.format->sampleRate));
  int rc = configureResampler(a, rate, b.format->channels);
  if (rc < 0) return rc;
  // Resampler time unit: 1 / (input rate × output rate) seconds.
  int64_t startAtInput = av_rescale(job.pts, rate, 1);
  swr_next_pts(a.swr.get(), startAtInput);
  const uint8_t* in[1] = {reinterpret_cast<const uint8_t*>(b.data->data())};
  rc = pullResampled(a, in, static_cast<int>(b.numSamples));
  if (rc < 0) return rc;
  rc = encodeFromFifo(a, false, -1);
  if (rc < 0) return rc;
  // Without a video track nothing bounds the end: audio is muxed at once.
  int64_t limit = video_ ? av_rescale(videoReached_, a.settings.sampleRate, video_->settings.timeScale)
                         : std::numeric_limits<int64_t>::max();
  rc = writeAudioBefore(a, limit);
  if (rc < 0) return rc;
  if (a.mixSource >= 0) mixUntil(mixReach(), limit);
  return 0;
}

int64_t FfmpegMediaWriter::mixReach() const {
  int64_t reach = std::numeric_limits<int64_t>::max();
  for (const auto& a : audio_) {
    if (a->mixSource >= 0) reach = std::min(reach, a->sent);
  }
  if (video_ && videoReached_ >= 0) {
    const int64_t lag = static_cast<int64_t>(kMixLagSeconds * mix_->settings.sampleRate);
    reach = std::max(reach, av_rescale(videoReached_, mix_->settings.sampleRate, video_->settings.timeScale) - lag);
  }
  return reach;
}

void FfmpegMediaWriter::mixUntil(int64_t end, int64_t limit) {
  if (!mix_ || !mixIntact_) return;
  AudioOut& m = *mix_;
  const int64_t from = m.sent + av_audio_fifo_size(m.fifo.get());
  if (end > from) {
    std::optional<std::vector<float>> pcm = mixer_->takeUntil(end);
    const int channels = m.settings.channels;
    if (!pcm || pcm->size() != static_cast<size_t>((end - from) * channels)) {
      dropMix();
      return;
    }
    // The encoder takes planes; the mixer hands out interleaved frames.
    const int64_t frames = end - from;
    m.planes.resize(channels);
    std::vector<void*> planes(channels);
    for (int c = 0; c < channels; ++c) {
      m.planes[c].resize(static_cast<size_t>(frames));
      for (int64_t i = 0; i < frames; ++i) m.planes[c][i] = (*pcm)[static_cast<size_t>(i * channels + c)];
      planes[c] = m.planes[c].data();
    }
    if (av_audio_fifo_write(m.fifo.get(), planes.data(), static_cast<int>(frames)) < frames) {
      dropMix();
      return;
    }
  }
  if (encodeFromFifo(m, false, -1) < 0 || writeAudioBefore(m, limit) < 0) dropMix();
}

void FfmpegMediaWriter::dropMix() {
  // The sources hold everything the mix would have: the finished file lists
  // them instead, and the caller mixes them afterwards.
  mixIntact_ = false;
  if (mix_) mix_->pending.clear();
}

std::vector<size_t> FfmpegMediaWriter::tracksLeftOut() const {
  std::vector<size_t> out;
  if (!mix_) return out;
  for (const auto& a : audio_) {
    if (mixIntact_ ? a->mixSource >= 0 : a->isMix) out.push_back(static_cast<size_t>(a->stream->index));
  }
  return out;
}

int FfmpegMediaWriter::encodeFromFifo(AudioOut& a, bool all, int64_t endSamples) {
  for (;;) {
    int available = av_audio_fifo_size(a.fifo.get());
    if (endSamples >= 0) available = static_cast<int>(std::min<int64_t>(available, std::max<int64_t>(endSamples - a.sent, 0)));
    if (available == 0 || (!all && available < kAacFrame)) break;
    int count = std::min(available, kAacFrame);
    AVFrame* f = a.frame.get();
    av_frame_unref(f);
    f->nb_samples = count;
    f->format = AV_SAMPLE_FMT_FLTP;
    f->sample_rate = a.settings.sampleRate;
    int rc = av_channel_layout_copy(&f->ch_layout, &a.encoder->ch_layout);
    if (rc < 0) return rc;
    rc = av_frame_get_buffer(f, 0);
    if (rc < 0) return rc;
    rc = av_audio_fifo_read(a.fifo.get(), reinterpret_cast<void**>(f->data), count);
    if (rc < 0) return rc;
    // The mix sees exactly what the source track encodes, at the same place.
    if (a.mixSource >= 0 && mixIntact_) {
      mixer_->addSource(static_cast<size_t>(a.mixSource), a.sent, reinterpret_cast<const float* const*>(f->extended_data),
                        a.settings.channels, count);
    }
    f->pts = a.sent;
    a.sent += count;
    rc = avcodec_send_frame(a.encoder.get(), f);
    if (rc < 0) return rc;
    rc = drainAudio(a);
    if (rc < 0) return rc;
  }
  return 0;
}

int FfmpegMediaWriter::drainAudio(AudioOut& a) {
  for (;;) {
    int rc = avcodec_receive_packet(a.encoder.get(), a.packet.get());
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return 0;
    if (rc < 0) return rc;
    ff::PacketPtr packet(av_packet_alloc());
    if (!packet) return AVERROR(ENOMEM);
    av_packet_move_ref(packet.get(), a.packet.get());
    a.pending.push_back(std::move(packet));
  }
}

int FfmpegMediaWriter::writeAudioPacket(AudioOut& a, AVPacket* packet) {
  packet->pts += a.lead;
  packet->dts += a.lead;
  return writePacket(packet, a.encoder.get(), a.stream);
}

int FfmpegMediaWriter::writeAudioBefore(AudioOut& a, int64_t limit) {
  while (!a.pending.empty()) {
    AVPacket* p = a.pending.front().get();
    if (p->pts + p->duration > limit) break;
    int rc = writeAudioPacket(a, p);
    a.pending.pop_front();
    if (rc < 0) return rc;
  }
  return 0;
}

int FfmpegMediaWriter::finishAudio(AudioOut& a, int64_t endSamples) {
  int rc = 0;
  if (a.swr) rc = pullResampled(a, nullptr, 0);
  if (rc < 0) return rc;
  const bool hasAudio = a.sent > 0 || av_audio_fifo_size(a.fifo.get()) > 0;
  if (endSamples >= 0 && hasAudio) {
    // A track that stopped short of the end is silent until it: every
    // track lasts as long as the file.
    int64_t missing = endSamples - a.sent - av_audio_fifo_size(a.fifo.get());
    if (missing > 0) {
      std::vector<float> silence(static_cast<size_t>(std::min<int64_t>(missing, kAacFrame)), 0.0f);
      std::vector<void*> planes(a.settings.channels, silence.data());
      while (missing > 0) {
        int n = static_cast<int>(std::min<int64_t>(missing, kAacFrame));
        rc = av_audio_fifo_write(a.fifo.get(), planes.data(), n);
        if (rc < 0) return rc;
        missing -= n;
      }
    }
  }
  rc = encodeFromFifo(a, true, endSamples);
  if (rc >= 0) rc = avcodec_send_frame(a.encoder.get(), nullptr);
  if (rc >= 0) rc = drainAudio(a);
  if (rc < 0) return rc;
  // Nothing plays after the end: packets from it on are dropped and the one
  // across it lasts only until it (a shortened last sample duration).
  for (auto& packet : a.pending) {
    AVPacket* p = packet.get();
    if (endSamples >= 0) {
      if (p->pts >= endSamples) break;
      p->duration = std::min<int64_t>(p->duration, endSamples - p->pts);
    }
    rc = writeAudioPacket(a, p);
    if (rc < 0) return rc;
  }
  a.pending.clear();
  return 0;
}

int FfmpegMediaWriter::finishFile(int64_t endTicks) {
  auto endOf = [&](const AudioOut& a) -> int64_t {
    // The nearest sample: the track ends within half a sample of the video.
    if (endTicks >= 0 && video_) return av_rescale(endTicks, a.settings.sampleRate, video_->settings.timeScale);
    return -1;
  };
  for (auto& a : audio_) {
    if (a->isMix) continue;
    int rc = finishAudio(*a, endOf(*a));
    if (rc < 0) return rc;
  }
  // The sources are complete to the end now (silence where they stopped
  // short), so the mix takes the rest of them.
  if (mix_ && mixIntact_) {
    int64_t end = endOf(*mix_);
    if (end < 0) {
      for (const auto& a : audio_) {
        if (a->mixSource >= 0) end = std::max(end, a->sent);
      }
    }
    mixUntil(end, -1);
    if (mixIntact_ && finishAudio(*mix_, endOf(*mix_)) < 0) dropMix();
  }
  if (video_) {
    int rc = avcodec_send_frame(video_->encoder.get(), nullptr);
    if (rc >= 0) rc = drainVideo(true, endTicks);
    if (rc < 0) return rc;
  }
  int rc = av_write_trailer(output_.get());
  if (rc >= 0 && output_->pb->error < 0) rc = output_->pb->error;
  int closed = avio_closep(&output_->pb);
  if (rc < 0 || closed < 0) return rc < 0 ? rc : closed;
  // A file that cannot be finished in place stays fragmented, as complete
  // and readable as the muxer left it, and is reported as such.
  std::string notFinal = file_ ? file_->finish(tracksLeftOut()) : std::string();
  // Finished or not, a file that the path no longer names is no output.
  if (watch_) {
    if (std::string why = watch_->gone(); !why.empty()) return outputGone(std::move(why));
  }
  if (!notFinal.empty()) {
    std::lock_guard<std::mutex> guard(mutex_);
    notFinal_ = std::move(notFinal);
  }
  return 0;
}

}  // namespace

MediaWriterCreation FfmpegMediaService::createWriter(const std::string& path) {
  ff::silenceLibraryLog();
  MediaWriterCreation result;
  AVFormatContext* raw = nullptr;
  int rc = avformat_alloc_output_context2(&raw, nullptr, "mp4", path.c_str());
  ff::OutputPtr output(raw);
  if (rc < 0 || !output) {
    result.error = MediaError{"can't create " + path + ": " + ff::errorText(rc), rc};
    return result;
  }
  rc = avio_open(&output->pb, path.c_str(), AVIO_FLAG_WRITE);
  if (rc < 0) {
    result.error = MediaError{"can't create " + path + ": " + ff::errorText(rc), rc};
    return result;
  }
  result.writer = std::make_unique<FfmpegMediaWriter>(path, std::move(output));
  return result;
}

}  // namespace vireo
