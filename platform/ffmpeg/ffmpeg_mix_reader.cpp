// Reading an MP4 for the mixdown with libavformat, libavcodec and
// libswresample. Every output opens the file on its own demuxer with the other
// streams discarded, so the video and audio queues never share a context and
// a track that runs ahead buffers nothing for the others.
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

extern "C" {
#include <libavutil/display.h>
#include <libavutil/opt.h>
}

#include "platform/ffmpeg/ffmpeg_mix_types.h"
#include "platform/ffmpeg/mixed_track_mark.h"
#include "platform/ffmpeg/mp4_readable_part.h"
#include "platform/ffmpeg/mp4_table_check.h"

namespace vireo {
namespace {

// Decoded audio whose time stamp jumps ahead of the samples before it by more
// than this (in output samples) leaves a gap on the timeline instead of being
// pulled earlier; smaller jitter is absorbed.
constexpr int64_t kGapTolerance = 480;

std::string openError(const std::filesystem::path& file, int code) {
  return "cannot open " + file.string() + ": " + ff::errorText(code);
}

// Opens the readable part of the file: all of it, or, for a file cut short,
// the bytes before the box that the cut broke (FFmpeg gives up on a file
// whose last fragment header is cut, though everything before it is whole).
MixMediaResult<ff::InputPtr> openInput(const std::filesystem::path& file, const Mp4ReadablePart& part) {
  if (std::string damaged = checkMp4Tables(file, part.length); !damaged.empty())
    return MixMediaResult<ff::InputPtr>::failure("cannot open " + file.string() + ": " + damaged);
  std::string url = file.string();
  if (part.cut()) {
    // FFmpeg's byte-range view of a file; an absolute path after "file:"
    // keeps the name from being read as options or another protocol.
    url = "subfile,,start,0,end," + std::to_string(part.length) + ",,:file:" +
          std::filesystem::absolute(file).string();
  }
  AVFormatContext* raw = nullptr;
  int r = avformat_open_input(&raw, url.c_str(), nullptr, nullptr);
  if (r < 0) return MixMediaResult<ff::InputPtr>::failure(openError(file, r));
  return ff::InputPtr(raw);
}

// Where a track's samples stop being whole in the first `length` bytes of
// the file: the decode time of its first sample that is not all there, in
// the stream's time base; no value when every sample is. The sample before
// it is the track's last complete one and ends exactly there.
int64_t cutTime(AVStream* st, uint64_t length) {
  const int count = avformat_index_get_entries_count(st);
  for (int i = 0; i < count; ++i) {
    const AVIndexEntry* e = avformat_index_get_entry(st, i);
    if (e && e->pos >= 0 && uint64_t(e->pos) + uint64_t(std::max(e->size, 0)) > length) return e->timestamp;
  }
  return AV_NOPTS_VALUE;
}

// Where presentation of a track starts, in its time base.
int64_t presentationStart(AVStream* st) {
  if (st->start_time != AV_NOPTS_VALUE) return st->start_time;
  const int count = avformat_index_get_entries_count(st);
  for (int i = 0; i < count; ++i) {
    const AVIndexEntry* e = avformat_index_get_entry(st, i);
    if (e && !(e->flags & AVINDEX_DISCARD_FRAME)) return e->timestamp;
  }
  return 0;
}

bool isTrackOf(const AVStream* st, MixMediaType type) {
  if (st->disposition & AV_DISPOSITION_ATTACHED_PIC) return false;  // cover art, not a track
  return st->codecpar->codec_type ==
         (type == MixMediaType::video ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO);
}

TrackTransform transformOf(const AVStream* st) {
  TrackTransform t;
  size_t size = 0;
  const uint8_t* data = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size);
  if (!data || size < 9 * sizeof(int32_t)) return t;
  int32_t m[9];
  std::memcpy(m, data, sizeof m);
  // 16.16 fixed point, rows (a b u) (c d v) (tx ty w).
  t.a = m[0] / 65536.0;
  t.b = m[1] / 65536.0;
  t.c = m[3] / 65536.0;
  t.d = m[4] / 65536.0;
  t.tx = m[6] / 65536.0;
  t.ty = m[7] / 65536.0;
  return t;
}

std::shared_ptr<const MixTrackFormat> formatOf(const AVStream* st) {
  if (st->codecpar->codec_id == AV_CODEC_ID_NONE) return nullptr;
  auto format = std::make_shared<MixTrackFormat>();
  format->parameters.reset(avcodec_parameters_alloc());
  if (!format->parameters || avcodec_parameters_copy(format->parameters.get(), st->codecpar) < 0)
    return nullptr;
  format->timeBase = st->time_base;
  for (int i = 0; i < st->nb_side_data; ++i) {
    const AVPacketSideData& sd = st->side_data[i];
    if (sd.type == AV_PKT_DATA_DISPLAYMATRIX) continue;  // carried as the transform
    format->sideData.push_back({sd.type, std::vector<uint8_t>(sd.data, sd.data + sd.size)});
  }
  return format;
}

class FfmpegMixAsset : public MixAsset {
 public:
  FfmpegMixAsset(std::filesystem::path file, Mp4ReadablePart part, ff::InputPtr input)
      : file_(std::move(file)), part_(part), input_(std::move(input)) {
    cutShort_ = part_.cut();
    for (unsigned i = 0; i < input_->nb_streams; ++i)
      cutShort_ = cutShort_ || cutTime(input_->streams[i], part_.length) != AV_NOPTS_VALUE;
  }

  MixMediaResult<std::vector<MixTrackInfo>> loadTracks(MixMediaType type) override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<MixTrackInfo> tracks;
    for (unsigned i = 0; i < input_->nb_streams; ++i) {
      AVStream* st = input_->streams[i];
      if (!isTrackOf(st, type)) continue;
      MixTrackInfo info;
      info.trackIndex = int(i);
      // The demuxer's own track length; a track without samples has 0 or
      // none. A track cut short lasts until its last complete sample ends.
      int64_t duration = st->duration;
      if (const int64_t cut = cutTime(st, part_.length); cut != AV_NOPTS_VALUE) {
        const int64_t whole = cut - presentationStart(st);
        duration = duration == AV_NOPTS_VALUE ? whole : std::min(duration, whole);
      }
      if (duration != AV_NOPTS_VALUE && duration > 0) info.duration = double(duration) * av_q2d(st->time_base);
      info.markedAsMix = type == MixMediaType::audio && ff::isMarkedAsMixedTrack(st);
      info.format = formatOf(st);
      info.timescale = st->time_base.num == 1 ? st->time_base.den
                                              : int32_t(std::lround(1.0 / av_q2d(st->time_base)));
      info.transform = transformOf(st);
      tracks.push_back(std::move(info));
    }
    return tracks;
  }

  bool cutShort() const override { return cutShort_; }
  bool fragmented() const override { return part_.fragmented; }

  const std::filesystem::path& file() const { return file_; }
  const Mp4ReadablePart& readablePart() const { return part_; }

 private:
  std::filesystem::path file_;
  Mp4ReadablePart part_;
  bool cutShort_ = false;
  std::mutex mutex_;
  ff::InputPtr input_;
};

// Status and first error of one reader, shared with its outputs.
class ReaderState {
 public:
  MixReader::Status status() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
  }
  std::string error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
  }
  void set(MixReader::Status status) {
    std::lock_guard<std::mutex> lock(mutex_);
    status_ = status;
  }
  void fail(std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (status_ == MixReader::Status::failed) return;
    status_ = MixReader::Status::failed;
    error_ = std::move(text);
  }
  bool reading() const { return status() == MixReader::Status::reading; }

 private:
  mutable std::mutex mutex_;
  MixReader::Status status_ = MixReader::Status::unknown;
  std::string error_;
};

// The base of both outputs: a private demuxer that yields one stream's packets.
class StreamOutput : public MixReaderOutput {
 public:
  StreamOutput(std::shared_ptr<ReaderState> state, std::filesystem::path file, Mp4ReadablePart part,
               int stream)
      : state_(std::move(state)), file_(std::move(file)), part_(part), stream_(stream) {}

  // Called once reading has started, after every output opened.
  virtual void start() {}

  // Opens the demuxer (and what a subclass needs); an error text on failure.
  virtual std::string open() {
    auto in = openInput(file_, part_);
    if (!in.ok()) return in.error();
    input_ = std::move(in.value());
    if (stream_ < 0 || unsigned(stream_) >= input_->nb_streams)
      return "cannot open " + file_.string() + ": track " + std::to_string(stream_) + " is missing";
    cut_ = cutTime(stream(), part_.length);
    for (unsigned i = 0; i < input_->nb_streams; ++i)
      input_->streams[i]->discard = int(i) == stream_ ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    packet_.reset(av_packet_alloc());
    ahead_.reset(av_packet_alloc());
    if (!packet_ || !ahead_) return "out of memory";
    return {};
  }

 protected:
  // Reads the next packet of the stream into packet_, with its duration:
  // 1 read, 0 end of file, -1 failed (the reader has been marked failed).
  // The demuxer leaves the durations of a fragmented file's packets unset
  // (or gives the step from the packet before), so each one is taken from
  // the decode time of the packet after it, and the last one's from the
  // end of the track; a copy keeps every sample's length that way.
  int readPacket() {
    if (!started_) {
      started_ = true;
      int r = readRaw(ahead_.get());
      if (r <= 0) return r;
      aheadValid_ = true;
    }
    if (!aheadValid_) return 0;
    av_packet_move_ref(packet_.get(), ahead_.get());
    aheadValid_ = false;
    int r = readRaw(ahead_.get());
    if (r < 0) return r;
    aheadValid_ = r > 0;
    const int64_t at = packet_->dts != AV_NOPTS_VALUE ? packet_->dts : packet_->pts;
    if (aheadValid_) {
      const int64_t next = ahead_->dts != AV_NOPTS_VALUE ? ahead_->dts : ahead_->pts;
      if (at != AV_NOPTS_VALUE && next != AV_NOPTS_VALUE && next > at) packet_->duration = next - at;
    } else {
      last_ = true;
      const int64_t end = trackEnd();
      if (at != AV_NOPTS_VALUE && end != AV_NOPTS_VALUE && end > at) packet_->duration = end - at;
    }
    return 1;
  }
  // Whether the packet last read is the track's last.
  bool lastPacket() const { return last_; }
  // Where the track ends in the stream's time base: its start plus its
  // length (the sum of its sample durations, or its edit), or nothing; in a
  // file cut short, where its last complete sample ends, if that is earlier.
  int64_t trackEnd() const {
    const AVStream* st = stream();
    const int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : firstPts_;
    int64_t end = AV_NOPTS_VALUE;
    if (st->duration != AV_NOPTS_VALUE && st->duration > 0 && start != AV_NOPTS_VALUE) end = start + st->duration;
    if (cut_ != AV_NOPTS_VALUE && (end == AV_NOPTS_VALUE || cut_ < end)) end = cut_;
    return end;
  }
  AVStream* stream() const { return input_->streams[stream_]; }

  std::shared_ptr<ReaderState> state_;
  std::filesystem::path file_;
  Mp4ReadablePart part_;
  int stream_;
  ff::InputPtr input_;
  ff::PacketPtr packet_;

 private:
  // The track ends at its first sample that the file does not hold whole:
  // the samples before it are all there, nothing after it is.
  int readRaw(AVPacket* into) {
    for (;;) {
      int r = av_read_frame(input_.get(), into);
      if (r == AVERROR_EOF) return 0;
      if (r < 0) {
        state_->fail("reading " + file_.string() + ": " + ff::errorText(r));
        return -1;
      }
      if (into->stream_index != stream_) {
        av_packet_unref(into);
        continue;
      }
      const int64_t at = into->dts != AV_NOPTS_VALUE ? into->dts : into->pts;
      // A short read past the end of the file, should the index not have said so.
      if (into->flags & AV_PKT_FLAG_CORRUPT && at != AV_NOPTS_VALUE && (cut_ == AV_NOPTS_VALUE || at < cut_))
        cut_ = at;
      if (cut_ != AV_NOPTS_VALUE && at != AV_NOPTS_VALUE && at >= cut_) {
        av_packet_unref(into);
        return 0;
      }
      if (firstPts_ == AV_NOPTS_VALUE) firstPts_ = into->pts != AV_NOPTS_VALUE ? into->pts : into->dts;
      return 1;
    }
  }

  ff::PacketPtr ahead_;  // the packet after packet_
  bool aheadValid_ = false;
  bool started_ = false;
  bool last_ = false;
  int64_t firstPts_ = AV_NOPTS_VALUE;
  int64_t cut_ = AV_NOPTS_VALUE;  // decode time of the first sample not whole in the file
};

class PacketOutput : public StreamOutput {
 public:
  PacketOutput(std::shared_ptr<ReaderState> state, std::filesystem::path file, Mp4ReadablePart part,
               int stream, int32_t timescale)
      : StreamOutput(std::move(state), std::move(file), part, stream), timescale_(timescale) {}

  MixSample copyNextSampleBuffer() override {
    if (!state_->reading() || readPacket() <= 0) return {};
    auto encoded = std::make_shared<MixPacket>();
    encoded->packet.reset(av_packet_alloc());
    if (!encoded->packet) {
      state_->fail("out of memory");
      return {};
    }
    av_packet_move_ref(encoded->packet.get(), packet_.get());
    encoded->timeBase = stream()->time_base;
    const AVPacket* p = encoded->packet.get();
    int64_t pts = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
    MixSample buffer;
    buffer.timescale = timescale_;
    buffer.pts = pts == AV_NOPTS_VALUE ? 0 : av_rescale_q(pts, encoded->timeBase, {1, timescale_});
    buffer.packet = std::move(encoded);
    return buffer;
  }

 private:
  int32_t timescale_;
};

class DecodedAudioOutput : public StreamOutput {
 public:
  DecodedAudioOutput(std::shared_ptr<ReaderState> state, std::filesystem::path file,
                     Mp4ReadablePart part, int stream, MixPcmFormat format)
      : StreamOutput(std::move(state), std::move(file), part, stream), format_(format) {}
  ~DecodedAudioOutput() override {
    {
      std::lock_guard<std::mutex> lock(aheadMutex_);
      stopping_ = true;
    }
    aheadChanged_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  // Decoding and resampling run ahead on a thread of their own, so the
  // thread that takes the buffers spends its time mixing and encoding.
  void start() override {
    worker_ = std::thread([this] { readAhead(); });
    pthread_setname_np(worker_.native_handle(), "vireo.mix.dec");
  }

  MixSample copyNextSampleBuffer() override {
    if (!worker_.joinable()) return decodeNext();
    std::unique_lock<std::mutex> lock(aheadMutex_);
    aheadChanged_.wait(lock, [this] { return !ahead_.empty(); });
    MixSample next = ahead_.front();
    if (next.empty()) return next;  // the end stays for later calls
    ahead_.pop_front();
    aheadChanged_.notify_all();
    return next;
  }

  std::string open() override {
    if (auto error = StreamOutput::open(); !error.empty()) return error;
    const AVCodec* codec = avcodec_find_decoder(stream()->codecpar->codec_id);
    if (!codec)
      return "no decoder for " + std::string(avcodec_get_name(stream()->codecpar->codec_id));
    decoder_.reset(avcodec_alloc_context3(codec));
    frame_.reset(av_frame_alloc());
    if (!decoder_ || !frame_) return "out of memory";
    int r = avcodec_parameters_to_context(decoder_.get(), stream()->codecpar);
    if (r >= 0) {
      decoder_->pkt_timebase = stream()->time_base;
      r = avcodec_open2(decoder_.get(), codec, nullptr);
    }
    if (r < 0) return "audio decoder: " + ff::errorText(r);
    return {};
  }

  MixSample decodeNext() {
    while (!finished_ && state_->reading()) {
      int r = avcodec_receive_frame(decoder_.get(), frame_.get());
      if (r == 0) {
        MixSample buffer = convert(frame_.get());
        av_frame_unref(frame_.get());
        if (!buffer.empty() || !state_->reading()) return buffer;
        continue;
      }
      if (r == AVERROR_EOF) {
        finished_ = true;
        return convert(nullptr);  // what the resampler still holds
      }
      if (r != AVERROR(EAGAIN)) return fail("decoding audio: ", r);
      int got = readPacket();
      if (got < 0) return {};
      if (got && lastPacket()) {
        // Nothing plays after the track's end: the decoded last frame is
        // cut there (its stored duration says how much of it counts).
        const int64_t end = trackEnd();
        if (end != AV_NOPTS_VALUE) endIn_ = av_rescale_q(end, stream()->time_base, {1, format_.sampleRate});
      }
      r = avcodec_send_packet(decoder_.get(), got ? packet_.get() : nullptr);
      av_packet_unref(packet_.get());
      // A damaged packet fails the reader: the mix is then abandoned and the
      // recording keeps its original tracks rather than a mix with a hole.
      if (r < 0) return fail("decoding audio: ", r);
    }
    return {};
  }

 private:
  void readAhead() {
    for (;;) {
      MixSample next = decodeNext();
      std::unique_lock<std::mutex> lock(aheadMutex_);
      aheadChanged_.wait(lock, [this] { return stopping_ || ahead_.size() < kBuffersAhead; });
      if (stopping_) return;
      const bool end = next.empty();
      ahead_.push_back(std::move(next));
      aheadChanged_.notify_all();
      if (end) return;
    }
  }

  MixSample fail(const char* what, int code) {
    state_->fail(what + ff::errorText(code));
    return {};
  }

  bool setUpResampler(const AVFrame* frame) {
    AVChannelLayout in{};
    if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || frame->ch_layout.nb_channels == 0) {
      av_channel_layout_default(&in, std::max(1, frame->ch_layout.nb_channels));
    } else {
      av_channel_layout_copy(&in, &frame->ch_layout);
    }
    AVChannelLayout out{};
    av_channel_layout_default(&out, format_.channels);
    SwrContext* raw = nullptr;
    int r = swr_alloc_set_opts2(&raw, &out, AV_SAMPLE_FMT_FLT, format_.sampleRate, &in,
                                AVSampleFormat(frame->format), frame->sample_rate, 0, nullptr);
    resampler_.reset(raw);
    // One channel goes to every output channel at full level, so a mono
    // microphone is as loud in the mix as it was on its own.
    if (r >= 0 && in.nb_channels == 1) {
      std::vector<double> matrix(size_t(format_.channels), 1.0);
      r = swr_set_matrix(resampler_.get(), matrix.data(), 1);
    }
    av_channel_layout_uninit(&in);
    av_channel_layout_uninit(&out);
    if (r >= 0) r = swr_init(resampler_.get());
    if (r < 0) {
      state_->fail("audio resampler: " + ff::errorText(r));
      return false;
    }
    inputRate_ = frame->sample_rate;
    return true;
  }

  // Converts one decoded frame (or drains the resampler when null) and
  // places the result on the output timeline, in 1/sampleRate units from
  // the file's zero.
  MixSample convert(const AVFrame* frame) {
    if (!resampler_) {
      if (!frame) return {};
      if (!setUpResampler(frame)) return {};
    }
    const AVRational outBase{1, format_.sampleRate};
    if (frame) {
      int64_t ts = frame->best_effort_timestamp;
      if (ts != AV_NOPTS_VALUE) {
        int64_t at = av_rescale_q(ts, stream()->time_base, outBase);
        if (!placed_) {
          nextOut_ = at;
          expectedIn_ = at;
          placed_ = true;
        } else if (at > expectedIn_ + kGapTolerance) {
          nextOut_ += at - expectedIn_;
        }
        expectedIn_ = std::max(expectedIn_, at);
      }
      placed_ = true;
      expectedIn_ += av_rescale(frame->nb_samples, format_.sampleRate, inputRate_);
    }
    int capacity = swr_get_out_samples(resampler_.get(), frame ? frame->nb_samples : 0);
    if (capacity <= 0) return {};
    auto pcm = std::make_shared<std::vector<float>>(size_t(capacity) * format_.channels);
    uint8_t* out = reinterpret_cast<uint8_t*>(pcm->data());
    int n = swr_convert(resampler_.get(), &out, capacity,
                        frame ? const_cast<const uint8_t**>(frame->extended_data) : nullptr,
                        frame ? frame->nb_samples : 0);
    if (n < 0) {
      state_->fail("audio resampler: " + ff::errorText(n));
      return {};
    }
    if (n == 0) return {};
    // Output positions follow the input's time stamps, so the end applies as it is.
    if (endIn_ != AV_NOPTS_VALUE && nextOut_ + n > endIn_) {
      n = int(std::max<int64_t>(endIn_ - nextOut_, 0));
      if (n == 0) return {};
    }
    pcm->resize(size_t(n) * format_.channels);
    MixSample buffer = MixSample::pcmAt(std::move(pcm), format_, nextOut_);
    nextOut_ += n;
    return buffer;
  }

  // About 0.7 s of audio in AAC-sized buffers.
  static constexpr size_t kBuffersAhead = 32;
  std::thread worker_;
  std::mutex aheadMutex_;
  std::condition_variable aheadChanged_;
  std::deque<MixSample> ahead_;
  bool stopping_ = false;

  MixPcmFormat format_;
  ff::CodecContextPtr decoder_;
  ff::FramePtr frame_;
  ff::SwrPtr resampler_;
  int inputRate_ = 0;
  bool placed_ = false;
  bool finished_ = false;
  int64_t nextOut_ = 0;     // output position of the next converted sample
  int64_t expectedIn_ = 0;  // where the next decoded frame should start, output units
  int64_t endIn_ = AV_NOPTS_VALUE;  // the track's end in output units, once known
};

class FfmpegMixReader : public MixReader {
 public:
  FfmpegMixReader(std::filesystem::path file, Mp4ReadablePart part)
      : file_(std::move(file)), part_(part), state_(std::make_shared<ReaderState>()) {}

  std::shared_ptr<MixReaderOutput> addTrackOutput(const MixTrackInfo& track) override {
    if (state_->status() != Status::unknown || !track.format || track.timescale <= 0)
      return nullptr;
    auto output = std::make_shared<PacketOutput>(state_, file_, part_, track.trackIndex, track.timescale);
    outputs_.push_back(output);
    return output;
  }

  std::shared_ptr<MixReaderOutput> addDecodedAudioOutput(const MixTrackInfo& track,
                                                         MixPcmFormat format) override {
    if (state_->status() != Status::unknown || !track.format) return nullptr;
    if (format.sampleRate <= 0 || format.channels <= 0) return nullptr;
    if (!avcodec_find_decoder(track.format->parameters->codec_id)) return nullptr;
    auto output = std::make_shared<DecodedAudioOutput>(state_, file_, part_, track.trackIndex, format);
    outputs_.push_back(output);
    return output;
  }

  bool startReading() override {
    if (state_->status() != Status::unknown) return false;
    for (auto& output : outputs_) {
      if (auto error = output->open(); !error.empty()) {
        state_->fail(error);
        return false;
      }
    }
    state_->set(Status::reading);
    for (auto& output : outputs_) output->start();
    return true;
  }

  void cancelReading() override {
    if (state_->status() == Status::reading || state_->status() == Status::unknown)
      state_->set(Status::cancelled);
  }
  Status status() const override { return state_->status(); }
  std::string errorText() const override { return state_->error(); }

 private:
  std::filesystem::path file_;
  Mp4ReadablePart part_;
  std::shared_ptr<ReaderState> state_;
  std::vector<std::shared_ptr<StreamOutput>> outputs_;
};

}  // namespace

MixMediaResult<std::shared_ptr<MixAsset>> openMixAsset(const std::filesystem::path& file) {
  ff::silenceLibraryLog();
  const Mp4ReadablePart part = readableMp4Part(file);
  auto input = openInput(file, part);
  if (!input.ok()) {
    // The library's own text ("Invalid data found...") says little about a
    // file that is empty, not an MP4, or without the box that lists its tracks.
    const std::string why = unreadableReason(part);
    return MixMediaResult<std::shared_ptr<MixAsset>>::failure(why.empty() ? input.error()
                                                                           : "cannot open " + file.string() + ": " + why);
  }
  return std::shared_ptr<MixAsset>(
      std::make_shared<FfmpegMixAsset>(file, part, std::move(input.value())));
}

MixMediaResult<std::shared_ptr<MixReader>> createMixReader(MixAsset& asset) {
  auto* ffAsset = dynamic_cast<FfmpegMixAsset*>(&asset);
  if (!ffAsset) return MixMediaResult<std::shared_ptr<MixReader>>::failure("not a readable asset");
  return std::shared_ptr<MixReader>(std::make_shared<FfmpegMixReader>(ffAsset->file(), ffAsset->readablePart()));
}

}  // namespace vireo
