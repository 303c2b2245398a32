// Writing the mixed MP4 with libavformat's mp4 muxer and libavcodec's AAC
// encoder. Inputs are fed from two queues; the muxer is touched only under the
// writer's lock, while AAC encoding runs outside it on the audio queue. The
// writer paces its inputs so that no track runs more than kLead ahead of an
// unfinished other one, which keeps the file interleaved and the muxer's
// buffer small.
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
}

#include "platform/ffmpeg/ffmpeg_mix_types.h"
#include "platform/ffmpeg/mixed_track_mark.h"

namespace vireo {
namespace {

// Compared with the time of the last packet each input wrote, in seconds of its own stream, so
// tracks with different timescales can be measured against each other.
constexpr double kLead = 0.5;  // seconds

class FfmpegMixWriter;

// Holds the pacing state of one track and forwards its calls to the writer, which does the
// locking. Subclasses supply append. The writer owns the inputs, and each input refers back to the
// writer by plain reference, so an input can be used only while the writer exists.
class FfmpegMixWriterInput : public MixWriterInput {
 public:
  FfmpegMixWriterInput(FfmpegMixWriter& writer, AVStream* stream)
      : writer_(writer), stream_(stream) {}

  bool isReadyForMoreMediaData() override;
  void markAsFinished() override;
  void requestMediaDataWhenReady(SerialQueue& queue, std::function<void()> block) override;

  AVStream* stream() const { return stream_; }
  // Called by the writer at the end of writing, with its lock held: makes
  // sure nothing is encoded any more.
  virtual void close() {}

 protected:
  friend class FfmpegMixWriter;
  FfmpegMixWriter& writer_;
  AVStream* stream_;
  // Guarded by the writer's lock.
  double lastTime_ = -std::numeric_limits<double>::infinity();
  bool finished_ = false;
  // Set when isReady has answered no, and cleared when the block is queued again, so one refusal
  // leads to one wake-up.
  bool waiting_ = false;
  // Not owned: the queue must outlive the writer's use of it.
  SerialQueue* queue_ = nullptr;
  std::function<void()> block_;
};

class FfmpegMixWriter : public MixWriter {
 public:
  FfmpegMixWriter(std::filesystem::path file, ff::OutputPtr output)
      : file_(std::move(file)), output_(std::move(output)) {}
  // Does not finish the file. If writing is still under way, the output handle closes the file
  // without a trailer and leaves it on disk.
  ~FfmpegMixWriter() override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& input : inputs_) input->close();
  }

  std::shared_ptr<MixWriterInput> addPassthroughInput(const MixTrackInfo& source) override;
  std::shared_ptr<MixWriterInput> addAacInput(const MixAacSettings& settings) override;

  bool startWriting() override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The status leaves unknown on the first attempt, successful or not, so a writer can be
    // started once. Tracks must be added before this, because the header describes them all.
    if (status_ != Status::unknown || inputs_.empty()) return false;
    int r = avio_open(&output_->pb, file_.c_str(), AVIO_FLAG_WRITE);
    if (r < 0) {
      failLocked("cannot create " + file_.string() + ": " + ff::errorText(r));
      return false;
    }
    AVDictionary* options = nullptr;
    // Keeps the source's video timescale. Left to itself, the mp4 muxer doubles a small one until
    // it reaches 10000, turning 600 into 19200.
    if (videoTimescale_ > 0) av_dict_set_int(&options, "video_track_timescale", videoTimescale_, 0);
    r = avformat_write_header(output_.get(), &options);
    av_dict_free(&options);
    if (r < 0) {
      // Close before removing, and reset pb to null so that neither cancelWriting nor the output
      // handle closes it again.
      avio_closep(&output_->pb);
      std::error_code ignored;
      std::filesystem::remove(file_, ignored);
      failLocked("writing the header: " + ff::errorText(r));
      return false;
    }
    status_ = Status::writing;
    return true;
  }

  // Does not wait for the inputs. An AAC input that was not marked finished before this loses its
  // partly filled frame and whatever the encoder still holds, since close() stops later encoding.
  void finishWriting() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (status_ != Status::writing) return;
    for (auto& input : inputs_) input->close();
    // The trailer flushes packets still held for interleaving and writes the movie box. The file
    // is closed even if that fails, and the trailer's error is reported in preference to the
    // closing one.
    int r = av_write_trailer(output_.get());
    int c = avio_closep(&output_->pb);
    if (r < 0 || c < 0) {
      failLocked("closing the file: " + ff::errorText(r < 0 ? r : c));
      return;
    }
    status_ = Status::completed;
  }

  void cancelWriting() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (status_ == Status::completed || status_ == Status::cancelled) return;
    for (auto& input : inputs_) input->close();
    // pb stays null until startWriting opens the file, so cancelling earlier leaves a file already
    // at that path alone. After a failure in mid-write pb is still open, and the partial file is
    // removed.
    bool created = output_->pb != nullptr;
    if (created) avio_closep(&output_->pb);
    if (created || status_ == Status::writing) {
      std::error_code ignored;
      std::filesystem::remove(file_, ignored);
    }
    status_ = Status::cancelled;
    wakeAllLocked();
  }

  Status status() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
  }
  std::string errorText() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
  }

  // Interleaves one finished packet into the file; false when the writer is
  // not writing or the muxer fails (the writer then fails).
  bool writePacket(FfmpegMixWriterInput& input, AVPacket* packet, double time) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (status_ != Status::writing) return false;
    packet->stream_index = input.stream()->index;
    // The muxer takes over the packet's reference and leaves the packet blank, even on error. It
    // may hold the data back until the other tracks catch up.
    int r = av_interleaved_write_frame(output_.get(), packet);
    if (r < 0) {
      failLocked("writing " +
                 std::string(av_get_media_type_string(input.stream()->codecpar->codec_type)) +
                 ": " + ff::errorText(r));
      return false;
    }
    if (time > input.lastTime_) input.lastTime_ = time;
    // Progress on this track can release others that were waiting for it.
    wakeReadyLocked();
    return true;
  }

  void fail(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    failLocked(text);
  }
  bool writing() const { return status() == Status::writing; }

  // The test and the setting of waiting_ share one lock, so a packet written by another input
  // cannot slip between them and leave this input without a wake-up.
  bool isReady(FfmpegMixWriterInput& input) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (readyLocked(input)) return true;
    input.waiting_ = true;
    return false;
  }
  // A finished input no longer holds the others back: if audio ends at 10 s, video may run on
  // beyond 10.5 s.
  void finish(FfmpegMixWriterInput& input) {
    std::lock_guard<std::mutex> lock(mutex_);
    input.finished_ = true;
    wakeReadyLocked();
  }
  // Queues the first run without a readiness test; the block is expected to ask
  // isReadyForMoreMediaData itself. Call it after startWriting, since before that every input
  // counts as ready but packets are refused.
  void registerBlock(FfmpegMixWriterInput& input, SerialQueue& queue, std::function<void()> block) {
    std::lock_guard<std::mutex> lock(mutex_);
    input.queue_ = &queue;
    input.block_ = std::move(block);
    input.waiting_ = false;
    queue.async(input.block_);
  }

 private:
  // Once the writer stops writing, every input is "ready" so that its pump
  // tries to append, is refused and ends.
  bool readyLocked(const FfmpegMixWriterInput& input) const {
    if (status_ != Status::writing) return true;
    for (const auto& other : inputs_) {
      if (other.get() == &input || other->finished_) continue;
      // With this input at 2.0 s, another at 1.4 s makes it wait (2.0 > 1.9), while one at 1.5 s
      // does not (2.0 > 2.0 is false). An input that has written nothing stands at minus infinity,
      // so the others wait for it after their first packet. The input furthest behind is always
      // ready, so the inputs cannot all block each other.
      if (input.lastTime_ > other->lastTime_ + kLead) return false;
    }
    return true;
  }
  void wakeReadyLocked() {
    for (auto& input : inputs_) {
      if (input->waiting_ && input->queue_ && readyLocked(*input)) {
        // Cleared before queueing; otherwise each further packet would queue the same block again.
        input->waiting_ = false;
        input->queue_->async(input->block_);
      }
    }
  }
  // Reaches every waiting input only because callers first move status_ away from writing, which
  // makes readyLocked true for all.
  void wakeAllLocked() { wakeReadyLocked(); }
  // The first error text is kept; later failures, often consequences of the first, do not replace
  // it.
  void failLocked(std::string text) {
    if (status_ == Status::failed) return;
    if (error_.empty()) error_ = std::move(text);
    status_ = Status::failed;
    wakeAllLocked();
  }

  friend class FfmpegMixWriterInput;
  std::filesystem::path file_;
  // Not recursive: methods ending in Locked need it held, and the others take it themselves, so
  // code that holds it must not call those.
  mutable std::mutex mutex_;
  ff::OutputPtr output_;
  Status status_ = Status::unknown;
  std::string error_;
  int32_t videoTimescale_ = 0;
  // Declared after output_, so the inputs, with their raw pointers to its streams, are destroyed
  // first.
  std::vector<std::shared_ptr<FfmpegMixWriterInput>> inputs_;
};

bool FfmpegMixWriterInput::isReadyForMoreMediaData() { return writer_.isReady(*this); }
void FfmpegMixWriterInput::markAsFinished() { writer_.finish(*this); }
void FfmpegMixWriterInput::requestMediaDataWhenReady(SerialQueue& queue,
                                                     std::function<void()> block) {
  writer_.registerBlock(*this, queue, std::move(block));
}

// Stores compressed packets unchanged, only renumbered to this stream.
class PassthroughInput : public FfmpegMixWriterInput {
 public:
  using FfmpegMixWriterInput::FfmpegMixWriterInput;

  bool append(const MixSample& buffer) override {
    if (!buffer.packet || !buffer.packet->packet) return false;
    // A new reference shares the data but has its own times and stream index, so the caller's
    // packet is not changed by the rescaling.
    ff::PacketPtr copy(av_packet_alloc());
    if (!copy || av_packet_ref(copy.get(), buffer.packet->packet.get()) < 0) {
      writer_.fail("out of memory");
      return false;
    }
    // Uses the stream's time base as it is now, since writing the header may have changed it. For
    // example, 3003 at 1/90000 becomes 1001 at 1/30000.
    av_packet_rescale_ts(copy.get(), buffer.packet->timeBase, stream_->time_base);
    // Pacing follows decode order: with reordered frames, presentation times jump back and forth
    // while decode times rise.
    int64_t order = copy->dts != AV_NOPTS_VALUE ? copy->dts : copy->pts;
    double time = order == AV_NOPTS_VALUE ? 0 : double(order) * av_q2d(stream_->time_base);
    return writer_.writePacket(*this, copy.get(), time);
  }
};

// Encodes interleaved float PCM to AAC in frames of the encoder's size; the
// last, shorter frame goes out when the input is marked finished.
class AacInput : public FfmpegMixWriterInput {
 public:
  AacInput(FfmpegMixWriter& writer, AVStream* stream, ff::CodecContextPtr encoder)
      : FfmpegMixWriterInput(writer, stream), encoder_(std::move(encoder)) {}

  // Needs an opened encoder, because opening sets frame_size. The one frame allocated here is
  // refilled for the whole track.
  bool setUp() {
    frame_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    if (!frame_ || !packet_) return false;
    frameSize_ = encoder_->frame_size > 0 ? encoder_->frame_size : 1024;
    frame_->format = encoder_->sample_fmt;
    frame_->nb_samples = frameSize_;
    frame_->sample_rate = encoder_->sample_rate;
    if (av_channel_layout_copy(&frame_->ch_layout, &encoder_->ch_layout) < 0) return false;
    return av_frame_get_buffer(frame_.get(), 0) >= 0;
  }

  bool append(const MixSample& buffer) override {
    if (!writer_.writing() || closed_) return false;
    const int channels = encoder_->ch_layout.nb_channels;
    // Nothing is resampled or remixed here, so a mismatch fails the whole writer.
    if (!buffer.pcm || buffer.format.channels != channels ||
        buffer.format.sampleRate != encoder_->sample_rate) {
      writer_.fail("audio input: unexpected sample format");
      return false;
    }
    // A buffer that starts in the middle of a frame does not have its time read. With frames of
    // 1024, a first buffer of 1500 samples at time 0 sends one frame at 0 and leaves 476 samples
    // with nextPts_ at 1024; the next buffer just continues them.
    if (filled_ == 0) {
      // Sample times run on from the first buffer of each frame, in encoder
      // ticks (1/sampleRate).
      nextPts_ = av_rescale_q(buffer.pts, {1, buffer.timescale}, encoder_->time_base);
    }
    const float* src = buffer.pcm->data();
    int64_t frames = buffer.numSamples();
    while (frames > 0) {
      // The encoder may still hold a reference to the frame sent last. This moves to a fresh copy
      // in that case, keeping samples already filled in.
      if (av_frame_make_writable(frame_.get()) < 0) {
        writer_.fail("out of memory");
        return false;
      }
      int take = int(std::min<int64_t>(frames, frameSize_ - filled_));
      // The encoder takes planar floats.
      for (int ch = 0; ch < channels; ++ch) {
        float* dst = reinterpret_cast<float*>(frame_->extended_data[ch]) + filled_;
        // In stereo, sample 3 of channel 1 is read from src[3 * 2 + 1], which is src[7].
        for (int i = 0; i < take; ++i) dst[i] = src[size_t(i) * channels + ch];
      }
      src += size_t(take) * channels;
      frames -= take;
      filled_ += take;
      if (filled_ == frameSize_ && !sendFrame()) return false;
    }
    return true;
  }

  void markAsFinished() override {
    if (!closed_ && writer_.writing()) {
      if (filled_ > 0) sendFrame();
      // A null frame tells the encoder to deliver its delayed packets; it takes no more input
      // afterwards. This must come before the base call, which marks the track finished for
      // pacing.
      if (writer_.writing()) encode(nullptr);
    }
    FfmpegMixWriterInput::markAsFinished();
  }

  // Runs with the writer's lock held, so it may only set the flag; calling back into the writer
  // would deadlock.
  void close() override { closed_ = true; }

 private:
  bool sendFrame() {
    frame_->nb_samples = filled_;
    frame_->pts = nextPts_;
    nextPts_ += filled_;
    filled_ = 0;
    bool ok = encode(frame_.get());
    // Back to full size even after a failure: av_frame_make_writable allocates by nb_samples, so a
    // short count would give the next fill too little room.
    frame_->nb_samples = frameSize_;
    return ok;
  }

  bool encode(const AVFrame* frame) {
    int r = avcodec_send_frame(encoder_.get(), frame);
    if (r < 0) {
      writer_.fail("encoding audio: " + ff::errorText(r));
      return false;
    }
    for (;;) {
      r = avcodec_receive_packet(encoder_.get(), packet_.get());
      // EAGAIN means the encoder wants more input, EOF that it is fully drained. A frame may yield
      // no packet at first, which is not an error.
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
      if (r < 0) {
        writer_.fail("encoding audio: " + ff::errorText(r));
        return false;
      }
      av_packet_rescale_ts(packet_.get(), encoder_->time_base, stream_->time_base);
      double time = double(packet_->pts) * av_q2d(stream_->time_base);
      bool ok = writer_.writePacket(*this, packet_.get(), time);
      // Needed when writePacket refuses before reaching the muxer; otherwise the packet is already
      // blank and this does nothing.
      av_packet_unref(packet_.get());
      if (!ok) return false;
    }
  }

  ff::CodecContextPtr encoder_;
  ff::FramePtr frame_;
  ff::PacketPtr packet_;
  int frameSize_ = 1024;
  int filled_ = 0;
  int64_t nextPts_ = 0;
  // Atomic because append and markAsFinished read it without the writer's lock.
  std::atomic<bool> closed_{false};  // set by the writer when it finishes or cancels
};

// Fills the 3x3 matrix row by row: 16.16 fixed point, except for the last column, which is 2.30. A
// quarter turn with b = 1, c = -1 and tx = 1080 gives 65536, -65536 and 70778880. Values must stay
// below 32768 in size to fit.
void writeDisplayMatrix(AVStream* st, const TrackTransform& t) {
  auto* m = reinterpret_cast<int32_t*>(
      av_stream_new_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t)));
  if (!m) return;
  auto fixed = [](double v, double one) { return int32_t(std::lround(v * one)); };
  m[0] = fixed(t.a, 65536);
  m[1] = fixed(t.b, 65536);
  m[2] = 0;
  m[3] = fixed(t.c, 65536);
  m[4] = fixed(t.d, 65536);
  m[5] = 0;
  m[6] = fixed(t.tx, 65536);
  m[7] = fixed(t.ty, 65536);
  m[8] = 1 << 30;  // 2.30 fixed point
}

std::shared_ptr<MixWriterInput> FfmpegMixWriter::addPassthroughInput(const MixTrackInfo& source) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (status_ != Status::unknown || !source.format || source.timescale <= 0) return nullptr;
  const AVCodecParameters* params = source.format->parameters.get();
  // The query returns 1 only for a codec known to fit the container; an unknown answer is negative
  // and is refused as well.
  if (avformat_query_codec(output_->oformat, params->codec_id, FF_COMPLIANCE_NORMAL) != 1)
    return nullptr;
  AVStream* st = avformat_new_stream(output_.get(), nullptr);
  if (!st || avcodec_parameters_copy(st->codecpar, params) < 0) return nullptr;
  // Keep the stored tag (hvc1 or hev1, say) when the container knows it.
  if (params->codec_tag &&
      av_codec_get_id(output_->oformat->codec_tag, params->codec_tag) != params->codec_id)
    st->codecpar->codec_tag = 0;
  st->time_base = AVRational{1, source.timescale};
  for (const auto& sd : source.format->sideData) {
    uint8_t* data = av_stream_new_side_data(st, sd.type, sd.bytes.size());
    if (data) std::memcpy(data, sd.bytes.data(), sd.bytes.size());
  }
  // The side data list excludes the display matrix, so the transform is its only source; an
  // identity needs none.
  if (!(source.transform == TrackTransform{})) writeDisplayMatrix(st, source.transform);
  if (params->codec_type == AVMEDIA_TYPE_VIDEO) videoTimescale_ = source.timescale;
  auto input = std::make_shared<PassthroughInput>(*this, st);
  inputs_.push_back(input);
  return input;
}

std::shared_ptr<MixWriterInput> FfmpegMixWriter::addAacInput(const MixAacSettings& settings) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (status_ != Status::unknown) return nullptr;
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (!codec || settings.sampleRate <= 0 || settings.channels <= 0) return nullptr;
  ff::CodecContextPtr encoder(avcodec_alloc_context3(codec));
  if (!encoder) return nullptr;
  encoder->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_FLTP;
  encoder->sample_rate = settings.sampleRate;
  av_channel_layout_default(&encoder->ch_layout, settings.channels);
  encoder->bit_rate = settings.bitRate;
  // One tick per sample, so adding a sample count to a pts gives the next pts.
  encoder->time_base = AVRational{1, settings.sampleRate};
  // MP4 keeps the decoder configuration in its header, not in the packets. The flag must be set
  // before the encoder is opened, and the parameters copied after, when the configuration exists.
  if (output_->oformat->flags & AVFMT_GLOBALHEADER) encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (encoder->sample_fmt != AV_SAMPLE_FMT_FLTP) return nullptr;  // the planar copy assumes it
  if (avcodec_open2(encoder.get(), codec, nullptr) < 0) return nullptr;
  AVStream* st = avformat_new_stream(output_.get(), nullptr);
  if (!st || avcodec_parameters_from_context(st->codecpar, encoder.get()) < 0) return nullptr;
  st->time_base = encoder->time_base;
  if (settings.markedAsMix) ff::markAsMixedTrack(st);
  auto input = std::make_shared<AacInput>(*this, st, std::move(encoder));
  if (!input->setUp()) return nullptr;
  inputs_.push_back(input);
  return input;
}

}  // namespace

// Only sets up the muxer; the file itself is created by startWriting.
MixMediaResult<std::shared_ptr<MixWriter>> createMixWriter(const std::filesystem::path& file) {
  ff::silenceLibraryLog();
  AVFormatContext* raw = nullptr;
  int r = avformat_alloc_output_context2(&raw, nullptr, "mp4", file.c_str());
  if (r < 0 || !raw)
    return MixMediaResult<std::shared_ptr<MixWriter>>::failure("mp4 muxer: " + ff::errorText(r));
  return std::shared_ptr<MixWriter>(std::make_shared<FfmpegMixWriter>(file, ff::OutputPtr(raw)));
}

}  // namespace vireo
