#include "platform/ffmpeg/ffmpeg_media_writer.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/ffmpeg/ffmpeg_util.h"
#include "platform/ffmpeg/mixed_track_mark.h"
#include "platform/ffmpeg/writer_tracks.h"

namespace vireo {

namespace {

// Frames queued or inside the converter. Live: enough to ride out a short
// stall of the encoder; a full queue makes the caller drop frames instead of
// waiting. Offline the producer waits anyway, and two frames keep both sides
// busy with the least memory.
constexpr int kLiveVideoQueueDepth = 4;
constexpr int kOfflineVideoQueueDepth = 2;
constexpr int kAudioQueueDepth = 64;

// Takes appends on the caller's thread into a small bounded queue, and
// works through it on an encoder thread of its own with the file's tracks.
class FfmpegMediaWriter final : public MediaWriter {
 public:
  FfmpegMediaWriter(std::string path, ff::OutputPtr output) : tracks_(FragmentMuxer(std::move(path), std::move(output))) {}
  ~FfmpegMediaWriter() override;

  bool canApplyVideoSettings(const VideoTrackSettings& settings) override;
  std::optional<InputId> addVideoInput(const VideoTrackSettings& settings) override;
  std::optional<InputId> addAudioInput(const AudioTrackSettings& settings) override;
  std::optional<InputId> addMixedAudioInput(const AudioMixSettings& settings) override;
  bool mixedAudioIntact() const override { return tracks_.mix && tracks_.mix->intact(); }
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
  // The error for a failed step: why the output is gone when it is.
  MediaError errorFor(int code) const;
  bool isWriting() const { return status_ == MediaWriterStatus::writing; }
  bool isAudioInput(InputId input) const {
    return input >= 1 && input <= static_cast<int>(tracks_.audio.size()) &&
           !(tracks_.mix && &tracks_.mix->track() == tracks_.audio[input - 1].get());
  }
  std::optional<InputId> addAudioTrack(std::unique_ptr<AudioEncoder> track);
  int encodeVideo(const Job& job);
  int encodeAudio(AudioEncoder& a, const Job& job);
  // The mix as far as it may go now.
  void advanceMix(int64_t limit);
  int finishFile(int64_t endTicks);

  // Configured before the start; the encoder thread's afterwards.
  WriterTracks tracks_;
  // An input may take appends once there is a picture to repeat (under mutex_).
  bool hasPicture_ = false;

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
  return VideoEncoder::canOpen(settings, tracks_.muxer.needsGlobalHeader());
}

std::optional<MediaWriter::InputId> FfmpegMediaWriter::addVideoInput(const VideoTrackSettings& settings) {
  if (tracks_.video || status_ != MediaWriterStatus::unknown) return std::nullopt;
  tracks_.video = VideoEncoder::create(settings, tracks_.muxer);
  if (!tracks_.video) return std::nullopt;
  return kVideoInput;
}

std::optional<MediaWriter::InputId> FfmpegMediaWriter::addAudioTrack(std::unique_ptr<AudioEncoder> track) {
  if (!track) return std::nullopt;
  tracks_.audio.push_back(std::move(track));
  pendingAudio_.push_back(0);
  return static_cast<InputId>(tracks_.audio.size());  // audio inputs follow the video input
}

std::optional<MediaWriter::InputId> FfmpegMediaWriter::addAudioInput(const AudioTrackSettings& settings) {
  // The mixed track is the last audio track.
  if (tracks_.mix || status_ != MediaWriterStatus::unknown) return std::nullopt;
  return addAudioTrack(AudioEncoder::create(settings, tracks_.muxer));
}

std::optional<MediaWriter::InputId> FfmpegMediaWriter::addMixedAudioInput(const AudioMixSettings& settings) {
  if (tracks_.mix || status_ != MediaWriterStatus::unknown || !settings.mixer || settings.sources.empty()) {
    return std::nullopt;
  }
  std::vector<AudioEncoder*> sources;
  for (const int input : settings.sources) {
    if (input < 1 || input > static_cast<int>(tracks_.audio.size())) return std::nullopt;
    AudioEncoder* source = tracks_.audio[input - 1].get();
    if (std::count(sources.begin(), sources.end(), source) > 0 ||
        source->settings().sampleRate != settings.track.sampleRate) {
      return std::nullopt;
    }
    sources.push_back(source);
  }
  std::optional<InputId> input = addAudioTrack(AudioEncoder::create(settings.track, tracks_.muxer));
  if (!input) return std::nullopt;
  // A file cut short holds the mix beside its sources; the mark tells them apart.
  ff::markAsMixedTrack(tracks_.audio.back()->stream());
  tracks_.mix = std::make_unique<LiveAudioMix>(settings.mixer, *tracks_.audio.back(), std::move(sources));
  return input;
}

bool FfmpegMediaWriter::startWriting() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (status_ != MediaWriterStatus::unknown) return false;
  std::vector<int64_t> leads;
  for (const auto& a : tracks_.audio) leads.push_back(a->lead());
  int rc = tracks_.muxer.writeHeader(leads);
  if (rc < 0) {
    status_ = MediaWriterStatus::failed;
    error_ = MediaError{ff::errorText(rc), rc};
    return false;
  }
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
    if (!tracks_.video) return false;
    return pendingVideo_ < (tracks_.video->settings().realtime ? kLiveVideoQueueDepth : kOfflineVideoQueueDepth);
  }
  if (!isAudioInput(input)) return false;
  return pendingAudio_[input - 1] < kAudioQueueDepth;
}

bool FfmpegMediaWriter::appendPixelBuffer(InputId input, std::shared_ptr<PixelBuffer> buffer, MediaTime time) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!isWriting()) return false;
  const VideoEncoder* video = tracks_.video.get();
  if (input != kVideoInput || !video || !buffer || !buffer->baseAddress() ||
      buffer->width() != video->settings().width || buffer->height() != video->settings().height ||
      !time.isValid()) {
    status_ = MediaWriterStatus::failed;
    error_ = MediaError{"the frame does not match the video track", AVERROR(EINVAL)};
    return false;
  }
  Job job;
  job.kind = Job::Kind::video;
  job.pixels = std::move(buffer);
  job.pts = time.convertScale(video->settings().timeScale).value;
  jobs_.push_back(std::move(job));
  ++pendingVideo_;
  hasPicture_ = true;
  wake_.notify_one();
  return true;
}

bool FfmpegMediaWriter::appendRepeatedFrame(InputId input, MediaTime time) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!isWriting()) return false;
  if (input != kVideoInput || !tracks_.video || !hasPicture_ || !time.isValid()) {
    status_ = MediaWriterStatus::failed;
    error_ = MediaError{"no frame to repeat", AVERROR(EINVAL)};
    return false;
  }
  Job job;
  job.kind = Job::Kind::video;
  job.pts = time.convertScale(tracks_.video->settings().timeScale).value;
  jobs_.push_back(std::move(job));
  ++pendingVideo_;
  wake_.notify_one();
  return true;
}

bool FfmpegMediaWriter::appendSampleBuffer(InputId input, const AudioSampleBuffer& buffer) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!isWriting()) return false;
  bool valid = isAudioInput(input) && buffer.data &&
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
  job.pts = buffer.presentationTime.convertScale(tracks_.audio[input - 1]->settings().sampleRate).value;
  jobs_.push_back(std::move(job));
  ++pendingAudio_[input - 1];
  wake_.notify_one();
  return true;
}

void FfmpegMediaWriter::endSession(MediaTime end) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (tracks_.video && end.isValid()) endTicks_ = end.convertScale(tracks_.video->settings().timeScale).value;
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
  tracks_.muxer.close();
  for (auto& job : dropped) {
    if (job.completion) job.completion();
  }
}

void FfmpegMediaWriter::fail(int code) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (status_ == MediaWriterStatus::writing) {
    status_ = MediaWriterStatus::failed;
    error_ = errorFor(code);
  }
}

MediaError FfmpegMediaWriter::errorFor(int code) const {
  // A file that the path no longer names is no output, whichever step saw it.
  const std::string& gone = tracks_.muxer.goneReason();
  if (!gone.empty()) return MediaError{gone, AVERROR(ENOENT)};
  return MediaError{ff::errorText(code), code};
}

std::optional<std::string> FfmpegMediaWriter::notFinalReason() const {
  std::lock_guard<std::mutex> guard(mutex_);
  if (status_ != MediaWriterStatus::completed) return std::nullopt;
  return notFinal_;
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
            error_ = errorFor(rc);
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
      rc = job.kind == Job::Kind::video ? encodeVideo(job) : encodeAudio(*tracks_.audio[job.input - 1], job);
    }
    job.pixels.reset();  // back to the pool before the queue shows room
    // A gone output fails the file even when only the mix saw it.
    if (rc < 0 || !tracks_.muxer.goneReason().empty()) fail(rc < 0 ? rc : AVERROR(ENOENT));
    std::lock_guard<std::mutex> guard(mutex_);
    if (job.kind == Job::Kind::video) {
      --pendingVideo_;
    } else {
      --pendingAudio_[job.input - 1];
    }
  }
}

int FfmpegMediaWriter::encodeVideo(const Job& job) {
  VideoEncoder& v = *tracks_.video;
  int rc = v.encode(job.pixels, job.pts);
  if (rc < 0) return rc;
  for (auto& a : tracks_.audio) {
    const int64_t limit = tracks_.audioLimit(a->settings().sampleRate);
    if (tracks_.mix && &tracks_.mix->track() == a.get()) {
      advanceMix(limit);
      continue;
    }
    rc = a->writeBefore(limit);
    if (rc < 0) return rc;
  }
  // A repeat means the screen stands still and nothing else may come for a
  // while: the muxer would keep a lone picture (and its audio) until the
  // next one, so the fragment is closed now and reaches the file.
  if (!job.pixels) rc = tracks_.muxer.closeFragment();
  return rc;
}

int FfmpegMediaWriter::encodeAudio(AudioEncoder& a, const Job& job) {
  const int64_t limit = tracks_.audioLimit(a.settings().sampleRate);
  int rc = a.append(job.audio, job.pts, limit);
  if (rc < 0) return rc;
  if (tracks_.mix && tracks_.mix->isSource(a)) advanceMix(limit);
  return 0;
}

void FfmpegMediaWriter::advanceMix(int64_t limit) {
  LiveAudioMix& mix = *tracks_.mix;
  // Without a picture nothing holds the mix back but its sources.
  const int64_t video = tracks_.video ? tracks_.audioLimit(mix.track().settings().sampleRate) : -1;
  mix.advance(video, limit);
}

int FfmpegMediaWriter::finishFile(int64_t endTicks) {
  auto endOf = [&](const AudioEncoder& a) -> int64_t {
    // The nearest sample: the track ends within half a sample of the video.
    if (endTicks >= 0 && tracks_.video) {
      return av_rescale(endTicks, a.settings().sampleRate, tracks_.video->settings().timeScale);
    }
    return -1;
  };
  for (auto& a : tracks_.audio) {
    if (tracks_.mix && &tracks_.mix->track() == a.get()) continue;
    int rc = a->finish(endOf(*a));
    if (rc < 0) return rc;
  }
  // The sources are complete to the end now (silence where they stopped
  // short), so the mix takes the rest of them.
  if (tracks_.mix) tracks_.mix->finish(endOf(tracks_.mix->track()));
  if (tracks_.video) {
    int rc = tracks_.video->finish(endTicks);
    if (rc < 0) return rc;
  }
  std::string notFinal;
  int rc = tracks_.muxer.finish(tracks_.mix ? tracks_.mix->tracksLeftOut() : std::vector<size_t>{}, notFinal);
  if (rc < 0) return rc;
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
