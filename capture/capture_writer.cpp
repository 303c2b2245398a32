/*
 * Builds an MP4 through the platform's media writer, which does the encoding, while this code
 * picks the settings, paces the appends and turns writer states into results. Creation adds the
 * tracks, and begin must succeed before the first append. Video, repeated and audio samples all go
 * through one private append, which checks the writer's status, waits if allowed and then pushes.
 * Finish or cancel ends the file. After a successful finish, the live mix and the file's track
 * count decide what is left to do about the two audio sources.
 */
#include "capture/capture_writer.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "mixdown/mixdown.h"
#include "platform/platform.h"

namespace vireo {

// Allows 0.12 bits per pixel and frame, held between 8 and 60 million. 1920x1080 at 60 gives
// 14,929,920; 1280x720 at 30 gives 3,317,760 and is raised to 8,000,000; 5120x2880 at 60 is cut to
// 60,000,000.
int64_t videoBitrate(int width, int height, int fps) {
  // The order of the products matters: it fixes how the double rounds.
  double d = ((width * 0.12) * height) * fps;
  if (d < 8'000'000.0) return 8'000'000;
  return static_cast<int64_t>(std::min(d, 60'000'000.0));
}

// A named codec wins at any size. Otherwise 4096x2304 is still h264, and one pixel more in either
// direction gives hevc.
std::string resolveCodec(const std::string& choice, int width, int height) {
  if (choice == "hevc") return "hevc";
  if (choice == "h264") return "h264";
  return (width > 4096 || height > 2304) ? "hevc" : "h264";
}

CaptureWriterCreation CaptureWriter::create(const std::string& url, int width, int height, int fps,
                                            bool systemAudio, bool microphone, bool realtime,
                                            const std::string& codecChoice, bool mixAudio) {
  return create(*defaultPlatform().media, url, width, height, fps, systemAudio, microphone, realtime, codecChoice,
                mixAudio);
}

// Returns either a writer or an error, never both. The steps depend on each other: the old file
// goes before the media writer opens the path, and the mix needs the ids of the audio inputs added
// before it.
CaptureWriterCreation CaptureWriter::create(MediaService& media, const std::string& url, int width, int height,
                                            int fps, bool systemAudio, bool microphone, bool realtime,
                                            const std::string& codecChoice, bool mixAudio) {
  CaptureWriterCreation result;
  std::shared_ptr<CaptureWriter> w(new CaptureWriter());
  w->url_ = url;
  w->width_ = width;
  w->height_ = height;
  w->fps_ = fps;
  w->realtime_ = realtime;
  w->bitrate_ = videoBitrate(width, height, fps);

  std::error_code ignored;
  // The error is ignored because usually there is no file to remove.
  std::filesystem::remove(url, ignored);

  MediaWriterCreation created = media.createWriter(url);
  if (!created.writer) {
    result.error = WriterError{created.error.description};
    return result;
  }
  w->writer_ = std::move(created.writer);

  w->codec_ = resolveCodec(codecChoice, width, height);
  VideoTrackSettings settings;
  settings.codec = w->codec_ == "hevc" ? VideoCodec::hevc : VideoCodec::h264;
  settings.width = width;
  settings.height = height;
  settings.fps = fps;
  settings.averageBitRate = w->bitrate_;
  settings.maxKeyFrameIntervalSeconds = 1.0;
  settings.allowFrameReordering = false;
  settings.realtime = realtime;
  settings.timeScale = kVideoTimeScale;

  // For failures once the media writer exists. It uses `w`, so it can't be called after `w` has
  // moved into the result.
  auto abandon = [&](std::string description) {
    // Nothing useful was written; leave no file behind.
    w->writer_->cancelWriting();
    w->writer_.reset();
    std::filesystem::remove(url, ignored);
    result.error = WriterError{std::move(description)};
    return result;
  };

  if (!w->writer_->canApplyVideoSettings(settings)) {
    return abandon("the encoder can't take " + w->codec_ + " " + std::to_string(width) + "x" +
                   std::to_string(height));
  }
  std::optional<MediaWriter::InputId> video = w->writer_->addVideoInput(settings);
  if (!video) return abandon("can't add the video track");
  w->videoInput_ = *video;
  w->pool_ = PixelBufferPool::create(width, height);

  if (systemAudio) {
    // One missing audio track fails the whole creation, so a writer that is handed out has every
    // source that was asked for.
    if (auto error = w->addAudioInput(AudioTrack::system, 2, 192'000)) return abandon(error->description);
  }
  if (microphone) {
    if (auto error = w->addAudioInput(AudioTrack::mic, 1, 128'000)) return abandon(error->description);
  }
  if (mixAudio && systemAudio && microphone) {
    // The same format, limiter and encoder settings as the mixdown of a
    // finished file, so the two give the same track.
    auto mix = std::make_shared<Mixdown::LiveMix>(2, Mixdown::kMixFormat);
    // Separate from the video settings of the same name outside this block. The mixer is shared:
    // the media writer gets it here, and liveMix_ keeps it for the sample count read at the end.
    AudioMixSettings settings;
    settings.sources = {w->audioInputs_[AudioTrack::system], w->audioInputs_[AudioTrack::mic]};
    settings.track.sampleRate = Mixdown::kMixAacSettings.sampleRate;
    settings.track.channels = Mixdown::kMixAacSettings.channels;
    settings.track.bitRate = Mixdown::kMixAacSettings.bitRate;
    settings.track.realtime = realtime;
    settings.mixer = mix;
    // Without it the stop mixes the finished file as before.
    if (w->writer_->addMixedAudioInput(settings)) w->liveMix_ = std::move(mix);
  }
  result.writer = std::move(w);
  return result;
}

std::optional<WriterError> CaptureWriter::addAudioInput(AudioTrack track, int channels, int bitRate) {
  AudioTrackSettings settings;
  settings.sampleRate = kAudioSampleRate;
  settings.channels = channels;
  settings.bitRate = bitRate;
  settings.realtime = realtime_;
  std::optional<MediaWriter::InputId> input = writer_->addAudioInput(settings);
  if (!input) return WriterError{"can't add the " + std::string(audioTrackName(track)) + " audio track"};
  // The map holds only tracks that were really added; appendAudio and hasAudioInput rely on that.
  audioInputs_[track] = *input;
  return std::nullopt;
}

std::optional<WriterError> CaptureWriter::begin() {
  if (writer_->startWriting()) return std::nullopt;
  std::optional<MediaError> error = writer_->error();
  return WriterError{error ? error->description : "the writer did not start"};
}

std::string CaptureWriter::writerErrorText() const {
  std::optional<MediaError> error = writer_->error();
  if (!error) return "unknown writer error";
  return error->description + " (" + std::to_string(error->code) + ")";
}

// Polls every 300 microseconds until the input is ready, the time is up (5 s live, 60 s offline)
// or the writer stops writing. Without the status check, a writer that failed would hold the
// caller until the deadline. The input is asked once more at the end, since any of the three may
// have ended the loop.
bool CaptureWriter::waitForReady(MediaWriter::InputId input, bool wait) {
  const bool ready = writer_->isReadyForMoreMediaData(input);
  if (ready || !wait) return ready;
  using Clock = std::chrono::steady_clock;
  auto limit = std::chrono::duration<double>(realtime_ ? kLiveWaitSeconds : kOfflineWaitSeconds);
  Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
  while (!writer_->isReadyForMoreMediaData(input) && writer_->status() == MediaWriterStatus::writing) {
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::microseconds(kWaitStepMicros));
  }
  return writer_->isReadyForMoreMediaData(input);
}

// The push runs at most once, and only when the input is ready. The status is read again after the
// wait because the writer may have failed meanwhile: notReady means it is still writing and only
// this sample was left out, while failed means the file can't go on.
AppendResult CaptureWriter::append(MediaWriter::InputId input, bool wait, const std::function<bool()>& push) {
  if (writer_->status() != MediaWriterStatus::writing) return AppendResult::failed(writerErrorText());
  if (waitForReady(input, wait)) {
    if (push()) return AppendResult::appended();
    return AppendResult::failed(writerErrorText());
  }
  if (writer_->status() == MediaWriterStatus::writing) return AppendResult::notReady();
  return AppendResult::failed(writerErrorText());
}

AppendResult CaptureWriter::appendVideo(std::shared_ptr<PixelBuffer> buffer, MediaTime time, bool forceWait) {
  // Offline appends always wait. Live ones wait only when forced, so a busy encoder gives notReady
  // at once.
  return append(videoInput_, forceWait || !realtime_,
                [&] { return writer_->appendPixelBuffer(videoInput_, std::move(buffer), time); });
}

AppendResult CaptureWriter::appendRepeat(MediaTime time, bool forceWait) {
  return append(videoInput_, forceWait || !realtime_,
                [&] { return writer_->appendRepeatedFrame(videoInput_, time); });
}

AppendResult CaptureWriter::appendAudio(const AudioSampleBuffer& buffer, AudioTrack track) {
  auto it = audioInputs_.find(track);
  // A track that was not requested counts as appended and its data is dropped, so callers needn't
  // check first.
  if (it == audioInputs_.end()) return AppendResult::appended();
  MediaWriter::InputId input = it->second;
  return append(input, !realtime_, [&] { return writer_->appendSampleBuffer(input, buffer); });
}

std::optional<int64_t> CaptureWriter::liveMix() const {
  // The mix counts only if its track was accepted at creation and the media writer still calls it
  // intact.
  if (!liveMix_ || !writer_->mixedAudioIntact()) return std::nullopt;
  return liveMix_->limitedSamples();
}

// A file that isn't final is left alone first of all. With an intact mix, 1 track gives
// reportLiveMix and 3 give none. Without one, 2 tracks give mixNow, and 1 gives none as there is
// no pair to mix.
CaptureWriter::MixAtFinish CaptureWriter::mixAtFinish(int64_t audioTracks) const {
  if (!hasAudioInput(AudioTrack::system) || !hasAudioInput(AudioTrack::mic) || notFinalReason()) {
    return MixAtFinish::none;
  }
  if (liveMix()) return audioTracks == 1 ? MixAtFinish::reportLiveMix : MixAtFinish::none;
  return audioTracks >= 2 ? MixAtFinish::mixNow : MixAtFinish::none;
}

void CaptureWriter::cancel() {
  // Only a writer still writing is cancelled, but the file is deleted in every state, even after a
  // completed finish.
  if (writer_->status() == MediaWriterStatus::writing) writer_->cancelWriting();
  std::error_code ignored;
  std::filesystem::remove(url_, ignored);
}

void CaptureWriter::finish(double end, std::function<void(std::optional<std::string>)> completion) {
  if (writer_->status() != MediaWriterStatus::writing) {
    // Here the completion runs at once on the caller's thread, before finish returns, so the
    // caller must not hold a lock that the completion takes.
    completion(writerErrorText());
    return;
  }
  // The session's end has to be set before the writer finishes; 2.0 s becomes tick 180000.
  writer_->endSession(MediaTime::fromSeconds(end, kVideoTimeScale));
  // The callback holds a plain pointer and doesn't keep the media writer alive, so the owner must
  // keep this CaptureWriter until the completion has run.
  MediaWriter* writer = writer_.get();
  writer_->finishWriting([writer, completion = std::move(completion)] {
    if (writer->status() == MediaWriterStatus::completed) {
      completion(std::nullopt);
      return;
    }
    std::optional<MediaError> error = writer->error();
    completion(error ? error->description : "finish failed");
  });
}

}  // namespace vireo
