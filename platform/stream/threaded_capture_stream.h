// What the screen backends' capture streams share: their outputs and the
// delivery of frames and audio to them, the start on a thread of the
// stream's own and the stop that waits for it, the descriptor that thread
// waits on, the PulseAudio sources, and the one report of an end the caller
// did not ask for.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/pulse/pulse_audio_source.h"
#include "platform/screen_capture_service.h"
#include "platform/stream_outputs.h"

namespace vireo {

class ThreadedCaptureStream : public CaptureStream, public std::enable_shared_from_this<ThreadedCaptureStream> {
 public:
  using AudioSourceFactory = std::function<std::unique_ptr<PulseAudioSource>(PulseAudioSource::Options)>;
  // The backend's error codes for what the shared parts report.
  struct Codes {
    int badConfiguration;
    int audioFailed;
  };

  ~ThreadedCaptureStream() override;

  std::optional<CaptureError> addStreamOutput(std::weak_ptr<StreamOutput> output, StreamOutputType type,
                                              SerialQueue& queue) override;
  // Runs run() on the stream's thread, which keeps the stream alive.
  void startCapture(CaptureCompletion completion) override;
  // Asks the thread to end, waits for it, stops the audio and ends delivery.
  void stopCapture(CaptureCompletion completion) override;

 protected:
  ThreadedCaptureStream(std::weak_ptr<StreamDelegate> delegate, AudioSourceFactory audioSources, Codes codes);

  // The stream's thread: completes the start, then captures until a stop.
  virtual void run(CaptureCompletion completion) = 0;
  // Under the start's lock, before the thread starts.
  virtual void willStart() {}

  // The descriptor the thread waits on, readable after wake().
  int wakeFd() const { return wakeFd_; }
  void wake();
  // Reads what wake() wrote.
  void clearWake();
  bool stopRequested() const { return stopRequested_; }
  const std::atomic<bool>& stopRequestedFlag() const { return stopRequested_; }
  void requestStop();

  // Once per stream, from whichever end comes first; nothing for a stop
  // the caller asked for.
  void reportStop(const CaptureError& error);
  // Tells the delegate something that does not end the stream.
  void reportWarning(const std::string& code, const std::string& message);
  // An end found off the stream's thread (an audio failure, the producer
  // gone): the first is kept and the thread woken to report it.
  void endWith(CaptureError error);
  std::optional<CaptureError> ending() const;

  // Starts the sources the configuration asks for; their buffers go to the
  // outputs of their type, a failure ends the stream.
  std::optional<CaptureError> startAudio(const StreamConfiguration& config);
  void stopAudio();

  // Hands a frame to the screen outputs.
  void deliverFrame(std::shared_ptr<PixelBuffer> frame, double hostTime);
  const std::shared_ptr<StreamOutputs>& outputs() const { return outputs_; }
  const Codes& codes() const { return codes_; }

 private:
  std::weak_ptr<StreamDelegate> delegate_;
  AudioSourceFactory audioSources_;
  Codes codes_;
  int wakeFd_;
  const std::shared_ptr<StreamOutputs> outputs_ = std::make_shared<StreamOutputs>();

  std::mutex startMutex_;
  bool started_ = false;
  std::mutex threadMutex_;
  std::thread thread_;
  std::mutex audioMutex_;
  std::vector<std::unique_ptr<PulseAudioSource>> audio_;

  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> stopReported_{false};
  mutable std::mutex endMutex_;
  std::optional<CaptureError> ending_;
};

}  // namespace vireo
