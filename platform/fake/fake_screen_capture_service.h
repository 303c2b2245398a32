// A ScreenCaptureService with set answers, for tests. Completions run at
// once on the calling thread unless `deferCompletions` is set, in which
// case they wait in `pending` until the test runs them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/screen_capture_service.h"

namespace vireo {

class FakeCaptureStream : public CaptureStream {
 public:
  struct Output {
    std::weak_ptr<StreamOutput> output;
    SerialQueue* queue = nullptr;
  };

  // Knobs.
  std::optional<CaptureError> addOutputError;
  std::optional<CaptureError> startError;
  std::optional<CaptureError> stopError;
  std::optional<CaptureError> updateError;
  std::optional<CursorDelivery> delivery;  // what cursorDelivery() says
  std::optional<Rect> frameOfWindow;       // what windowFrame() says
  bool deferCompletions = false;

  // What happened.
  ContentFilter filter;
  StreamConfiguration configuration;
  std::weak_ptr<StreamDelegate> delegate;
  std::map<StreamOutputType, Output> outputs;
  int startCalls = 0;
  int stopCalls = 0;
  std::vector<ContentFilter> updates;
  std::vector<std::function<void()>> pending;

  std::optional<CaptureError> addStreamOutput(std::weak_ptr<StreamOutput> output, StreamOutputType type,
                                              SerialQueue& queue) override {
    if (addOutputError) return addOutputError;
    outputs[type] = Output{std::move(output), &queue};
    return std::nullopt;
  }
  void startCapture(CaptureCompletion completion) override {
    ++startCalls;
    complete([completion, error = startError] { completion(error); });
  }
  void stopCapture(CaptureCompletion completion) override {
    ++stopCalls;
    complete([completion, error = stopError] { completion(error); });
  }
  std::optional<CursorDelivery> cursorDelivery() const override { return delivery; }
  std::optional<Rect> windowFrame() const override { return frameOfWindow; }
  void updateContentFilter(const ContentFilter& newFilter, CaptureCompletion completion) override {
    if (!updateError) filter = newFilter;
    updates.push_back(newFilter);
    complete([completion, error = updateError] { completion(error); });
  }

  // Hands a frame to the screen output on its queue, as the platform would.
  void deliverVideo(VideoSample sample) {
    auto it = outputs.find(StreamOutputType::screen);
    if (it == outputs.end()) return;
    it->second.queue->async([output = it->second.output, sample] {
      if (auto o = output.lock()) o->didOutputVideo(sample);
    });
  }
  void deliverAudio(AudioSampleBuffer buffer, StreamOutputType type) {
    auto it = outputs.find(type);
    if (it == outputs.end()) return;
    it->second.queue->async([output = it->second.output, buffer, type] {
      if (auto o = output.lock()) o->didOutputAudio(buffer, type);
    });
  }
  // The stream ends by itself.
  void fail(const CaptureError& error) {
    if (auto d = delegate.lock()) d->didStopWithError(error);
  }
  void runPending() {
    auto work = std::move(pending);
    pending.clear();
    for (auto& item : work) item();
  }

 private:
  void complete(std::function<void()> work) {
    if (deferCompletions) {
      pending.push_back(std::move(work));
    } else {
      work();
    }
  }
};

class FakeWindowPick : public WindowPick {
 public:
  bool cancelled = false;
  void cancel() override { cancelled = true; }
};

class FakeScreenCaptureService : public ScreenCaptureService {
 public:
  // Knobs.
  std::optional<ShareableContent> content = ShareableContent{};
  std::optional<CaptureError> contentError;
  bool createFails = false;
  std::optional<std::string> exclusionUnavailable;
  std::optional<std::string> noCursorLog;  // what cursorLogUnavailable() says
  // Windows lookUpWindow finds by id. With `picked` or `pickError` set, the
  // desktop's dialog chooses (no id): answerPick gives that answer.
  std::map<uint32_t, WindowTarget> windows;
  std::optional<WindowTarget> picked;
  std::optional<CaptureError> pickError;
  // Applied to each new stream before it is handed out.
  std::function<void(FakeCaptureStream&)> configureStream;

  // What happened.
  int contentCalls = 0;
  std::vector<std::shared_ptr<FakeCaptureStream>> streams;
  std::optional<WindowPickOptions> pickOptions;
  std::shared_ptr<FakeWindowPick> pick;  // the last pickWindow's
  WindowPickCompletion pickCompletion;   // until answerPick

  void getShareableContent(
      std::function<void(std::optional<ShareableContent>, std::optional<CaptureError>)> completion) override {
    ++contentCalls;
    completion(content, contentError);
  }
  std::shared_ptr<CaptureStream> createStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                              std::weak_ptr<StreamDelegate> delegate) override {
    if (createFails) return nullptr;
    auto stream = std::make_shared<FakeCaptureStream>();
    stream->filter = filter;
    stream->configuration = configuration;
    stream->delegate = std::move(delegate);
    if (configureStream) configureStream(*stream);
    streams.push_back(stream);
    return stream;
  }
  std::optional<std::string> windowExclusionUnavailable() const override { return exclusionUnavailable; }
  std::optional<std::string> cursorLogUnavailable() const override { return noCursorLog; }
  std::optional<std::string> windowCaptureUnavailable() const override { return std::nullopt; }
  WindowLookup lookUpWindow(std::optional<uint32_t> id) override {
    if (!id) {
      WindowLookup dialog{std::nullopt, "no dialog here", true};
      if (picked || pickError) dialog = WindowLookup{std::nullopt, {}, false, /*inDialog=*/true};
      return dialog;
    }
    auto it = windows.find(*id);
    if (it == windows.end()) return {std::nullopt, "window " + std::to_string(*id) + " is not a mapped window"};
    return {it->second, {}};
  }
  std::shared_ptr<WindowPick> pickWindow(const WindowPickOptions& options, WindowPickCompletion completion) override {
    pickOptions = options;
    pick = std::make_shared<FakeWindowPick>();
    pickCompletion = std::move(completion);
    return pick;
  }
  // The dialog answers (on the calling thread), as a portal would: a stop's
  // error once the pick was cancelled.
  void answerPick() {
    auto completion = std::exchange(pickCompletion, nullptr);
    if (!completion) return;
    if (pick && pick->cancelled) {
      completion(std::nullopt, CaptureError{"stopped while the desktop was asked for the window"});
    } else if (pickError) {
      completion(std::nullopt, pickError);
    } else {
      completion(picked, std::nullopt);
    }
  }
  FakeCaptureStream* lastStream() { return streams.empty() ? nullptr : streams.back().get(); }
};

}  // namespace vireo
