// A media writer that encodes nothing: knobs decide readiness, refusals and
// the outcome of finishing; every call is recorded for the test to read.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/media_writer.h"

namespace vireo {

class FakeMediaWriter : public MediaWriter {
 public:
  struct AudioAppend {
    InputId input = 0;
    MediaTime time;
    int64_t numSamples = 0;
    std::shared_ptr<const std::vector<float>> data;
  };
  // Shared between the writer and the test; guarded by `mutex`.
  struct State {
    std::mutex mutex;
    // Knobs.
    bool acceptVideoSettings = true;
    bool canAddInputs = true;
    bool startSucceeds = true;
    std::optional<MediaError> startError;
    bool ready = true;                   // isReadyForMoreMediaData
    std::function<bool(InputId)> readyFor;  // overrides `ready` when set
    bool refuseAppends = false;          // appends fail with `appendError`
    MediaError appendError{"refused", -5};
    // A mixed track is taken; whether it is intact (false: the mix failed).
    bool acceptMixedInput = true;
    bool mixIntact = false;
    bool finishSucceeds = true;
    std::optional<MediaError> finishError;
    // A successful finish that leaves the file as recorded, for this reason.
    std::optional<std::string> notFinalReason;
    // Records.
    MediaWriterStatus status = MediaWriterStatus::unknown;
    std::optional<MediaError> error;
    std::vector<VideoTrackSettings> videoInputs;
    std::vector<AudioTrackSettings> audioInputs;
    std::vector<AudioMixSettings> mixedInputs;
    std::vector<MediaTime> videoTimes;
    std::vector<std::shared_ptr<PixelBuffer>> videoBuffers;  // null for a repeated frame
    int repeatedFrames = 0;
    std::vector<AudioAppend> audio;
    std::optional<MediaTime> sessionEnd;
    int cancels = 0;
    int finishes = 0;
  };

  explicit FakeMediaWriter(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~FakeMediaWriter() override;

  bool canApplyVideoSettings(const VideoTrackSettings& settings) override;
  std::optional<InputId> addVideoInput(const VideoTrackSettings& settings) override;
  std::optional<InputId> addAudioInput(const AudioTrackSettings& settings) override;
  std::optional<InputId> addMixedAudioInput(const AudioMixSettings& settings) override;
  bool mixedAudioIntact() const override;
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
  std::shared_ptr<State> state_;
  int nextInput_ = 0;
  std::thread finisher_;
};

class FakeMediaService : public MediaService {
 public:
  bool createFails = false;
  MediaError createError{"can't create", -13};
  // Shared by the writers it makes: set knobs before creating one.
  std::shared_ptr<FakeMediaWriter::State> state = std::make_shared<FakeMediaWriter::State>();

  MediaWriterCreation createWriter(const std::string& path) override;
};

}  // namespace vireo
