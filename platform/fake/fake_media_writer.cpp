/*
 * Plays the writer's role by reading settings from one shared State and noting what it was asked
 * to do, with no media work of its own. A refused start or append and a failed finish turn the
 * status to failed and store an error for the caller to read back. Methods lock the state's mutex
 * because the test and the finishing thread can touch the same State. One finishWriting per writer
 * is expected, as finisher_ holds a single thread.
 */
#include "platform/fake/fake_media_writer.h"

namespace vireo {

// A std::thread must not be destroyed while joinable, so it is joined here. If the completion
// itself drops the last reference to the writer, this runs on finisher_, which cannot join itself
// and is detached instead.
FakeMediaWriter::~FakeMediaWriter() {
  if (finisher_.joinable()) {
    if (finisher_.get_id() == std::this_thread::get_id()) {
      finisher_.detach();
    } else {
      finisher_.join();
    }
  }
}

bool FakeMediaWriter::canApplyVideoSettings(const VideoTrackSettings&) {
  std::lock_guard<std::mutex> guard(state_->mutex);
  return state_->acceptVideoSettings;
}

std::optional<MediaWriter::InputId> FakeMediaWriter::addVideoInput(const VideoTrackSettings& settings) {
  std::lock_guard<std::mutex> guard(state_->mutex);
  if (!state_->canAddInputs) return std::nullopt;
  state_->videoInputs.push_back(settings);
  // Video, audio and mixed inputs draw from one counter, so a video input followed by an audio one
  // get 0 and 1; a refused input uses up no number.
  return nextInput_++;
}

std::optional<MediaWriter::InputId> FakeMediaWriter::addAudioInput(const AudioTrackSettings& settings) {
  std::lock_guard<std::mutex> guard(state_->mutex);
  if (!state_->canAddInputs) return std::nullopt;
  state_->audioInputs.push_back(settings);
  return nextInput_++;
}

std::optional<MediaWriter::InputId> FakeMediaWriter::addMixedAudioInput(const AudioMixSettings& settings) {
  std::lock_guard<std::mutex> guard(state_->mutex);
  if (!state_->canAddInputs || !state_->acceptMixedInput) return std::nullopt;
  state_->mixedInputs.push_back(settings);
  return nextInput_++;
}

bool FakeMediaWriter::mixedAudioIntact() const {
  std::lock_guard<std::mutex> guard(state_->mutex);
  return !state_->mixedInputs.empty() && state_->mixIntact;
}

bool FakeMediaWriter::startWriting() {
  std::lock_guard<std::mutex> guard(state_->mutex);
  if (!state_->startSucceeds) {
    state_->status = MediaWriterStatus::failed;
    state_->error = state_->startError;
    return false;
  }
  state_->status = MediaWriterStatus::writing;
  return true;
}

MediaWriterStatus FakeMediaWriter::status() const {
  std::lock_guard<std::mutex> guard(state_->mutex);
  return state_->status;
}

std::optional<MediaError> FakeMediaWriter::error() const {
  std::lock_guard<std::mutex> guard(state_->mutex);
  return state_->error;
}

bool FakeMediaWriter::isReadyForMoreMediaData(InputId input) const {
  std::lock_guard<std::mutex> guard(state_->mutex);
  if (state_->status != MediaWriterStatus::writing) return false;
  // The callback runs with the mutex held, so it must not lock the state or call back into this
  // writer.
  return state_->readyFor ? state_->readyFor(input) : state_->ready;
}

bool FakeMediaWriter::appendPixelBuffer(InputId, std::shared_ptr<PixelBuffer> buffer, MediaTime time) {
  std::lock_guard<std::mutex> guard(state_->mutex);
  if (state_->refuseAppends) {
    state_->status = MediaWriterStatus::failed;
    state_->error = state_->appendError;
    return false;
  }
  state_->videoTimes.push_back(time);
  state_->videoBuffers.push_back(std::move(buffer));
  return true;
}

bool FakeMediaWriter::appendRepeatedFrame(InputId, MediaTime time) {
  std::lock_guard<std::mutex> guard(state_->mutex);
  if (state_->refuseAppends) {
    state_->status = MediaWriterStatus::failed;
    state_->error = state_->appendError;
    return false;
  }
  // With no earlier frame there is nothing to repeat: the call is refused but the status stays as
  // it was.
  if (state_->videoTimes.empty()) return false;
  state_->videoTimes.push_back(time);
  // The null keeps videoBuffers in step with videoTimes, so one index finds both.
  state_->videoBuffers.push_back(nullptr);
  ++state_->repeatedFrames;
  return true;
}

bool FakeMediaWriter::appendSampleBuffer(InputId input, const AudioSampleBuffer& buffer) {
  std::lock_guard<std::mutex> guard(state_->mutex);
  if (state_->refuseAppends) {
    state_->status = MediaWriterStatus::failed;
    state_->error = state_->appendError;
    return false;
  }
  state_->audio.push_back({input, buffer.presentationTime, buffer.numSamples, buffer.data});
  return true;
}

void FakeMediaWriter::endSession(MediaTime end) {
  std::lock_guard<std::mutex> guard(state_->mutex);
  state_->sessionEnd = end;
}

void FakeMediaWriter::finishWriting(std::function<void()> completion) {
  {
    // The outcome is stored before the thread starts, so the completion already sees the final
    // status.
    std::lock_guard<std::mutex> guard(state_->mutex);
    ++state_->finishes;
    if (state_->finishSucceeds) {
      state_->status = MediaWriterStatus::completed;
    } else {
      state_->status = MediaWriterStatus::failed;
      state_->error = state_->finishError;
    }
  }
  // Like a real writer, report from a thread of our own.
  finisher_ = std::thread(std::move(completion));
}

std::optional<std::string> FakeMediaWriter::notFinalReason() const {
  std::lock_guard<std::mutex> guard(state_->mutex);
  if (state_->status != MediaWriterStatus::completed) return std::nullopt;
  return state_->notFinalReason;
}

void FakeMediaWriter::cancelWriting() {
  std::lock_guard<std::mutex> guard(state_->mutex);
  ++state_->cancels;
  state_->status = MediaWriterStatus::cancelled;
}

MediaWriterCreation FakeMediaService::createWriter(const std::string&) {
  MediaWriterCreation result;
  if (createFails) {
    result.error = createError;
    return result;
  }
  // Writers made here share one State: a second one adds to the first's records and starts from
  // its status, though its input numbers begin at 0 again.
  result.writer = std::make_unique<FakeMediaWriter>(state);
  return result;
}

}  // namespace vireo
