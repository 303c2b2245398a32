// For bench/capture_bench.sh: records the whole main display for SECONDS
// seconds through the X11 capture stream, the recorder and the live writer,
// then prints what the stream delivered and what the recorder wrote.
//   capture_bench SECONDS FPS OUT.mp4
//   capture_bench SECONDS FPS -        frames are counted and let go: the
//                                      capture stream's own cost
// With CAPTURE_BENCH_DUMP=FILE every CAPTURE_BENCH_DUMP_EVERY-th (15) frame
// delivered is appended to FILE as packed BGRA rows, and its time from the
// first frame (seconds) to FILE.times: what was on screen, for comparing
// the recording with (bench/capture_bench.sh's quality pass).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "capture/capture_writer.h"
#include "capture/recorder.h"
#include "capture/timeline.h"
#include "platform/clock.h"
#include "platform/x11/x11_screen_capture_service.h"

namespace {

// Keeps some of the frames seen, as they were on screen.
class FrameDump {
 public:
  FrameDump(const char* path, int every)
      : pixels_(std::fopen(path, "wb")), times_(std::fopen((std::string(path) + ".times").c_str(), "w")), every_(every) {}
  ~FrameDump() {
    if (pixels_) std::fclose(pixels_);
    if (times_) std::fclose(times_);
  }
  void take(const vireo::PixelBuffer& frame, double time) {
    if (!pixels_ || !times_ || !frame.baseAddress()) return;
    if (seen_++ == 0) first_ = time;
    if ((seen_ - 1) % every_ != 0) return;
    for (int y = 0; y < frame.height(); ++y) {
      std::fwrite(frame.baseAddress() + size_t(y) * frame.bytesPerRow(), 4, size_t(frame.width()), pixels_);
    }
    std::fprintf(times_, "%.6f\n", time - first_);
  }

 private:
  std::FILE* pixels_;
  std::FILE* times_;
  int every_;
  int64_t seen_ = 0;
  double first_ = 0;
};

class Sink : public vireo::StreamOutput, public vireo::StreamDelegate {
 public:
  explicit Sink(std::shared_ptr<vireo::Recorder> recorder) : recorder_(std::move(recorder)) {
    if (const char* path = std::getenv("CAPTURE_BENCH_DUMP"); path && *path) {
      const char* every = std::getenv("CAPTURE_BENCH_DUMP_EVERY");
      dump_ = std::make_unique<FrameDump>(path, every ? std::max(1, std::atoi(every)) : 15);
    }
  }
  void didOutputVideo(const vireo::VideoSample& sample) override {
    ++delivered;
    if (dump_ && sample.image) dump_->take(*sample.image, sample.presentationTime);
    if (recorder_->writer()) recorder_->recordVideoFrame(sample.image, sample.presentationTime);
  }
  void didOutputAudio(const vireo::AudioSampleBuffer&, vireo::StreamOutputType) override {}
  void didStopWithError(const vireo::CaptureError& error) override {
    std::fprintf(stderr, "capture stopped: %s (%d)\n", error.description.c_str(), error.code);
  }
  std::atomic<int64_t> delivered{0};

 private:
  std::shared_ptr<vireo::Recorder> recorder_;
  std::unique_ptr<FrameDump> dump_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: capture_bench SECONDS FPS OUT.mp4\n");
    return 64;
  }
  const double seconds = std::atof(argv[1]);
  const int fps = std::atoi(argv[2]);
  vireo::X11ScreenCaptureService service;
  std::promise<std::optional<vireo::ShareableContent>> listed;
  service.getShareableContent(
      [&](std::optional<vireo::ShareableContent> c, std::optional<vireo::CaptureError>) { listed.set_value(c); });
  auto content = listed.get_future().get();
  if (!content || content->displays.empty()) {
    std::fprintf(stderr, "no display\n");
    return 3;
  }
  const vireo::CaptureDisplay display = content->displays.front();
  const int width = int(display.frame.width), height = int(display.frame.height);
  const bool encode = std::string(argv[3]) != "-";
  vireo::CaptureWriterCreation created;
  if (encode) {
    created = vireo::CaptureWriter::create(argv[3], width, height, fps, false, false, true, "auto");
    if (!created.writer || created.writer->begin()) {
      std::fprintf(stderr, "writer: %s\n", created.error.description.c_str());
      return 3;
    }
  }
  auto recorder = std::make_shared<vireo::Recorder>(created.writer, std::make_shared<vireo::Timeline>());
  auto sink = std::make_shared<Sink>(recorder);

  vireo::StreamConfiguration config;
  config.width = width;
  config.height = height;
  config.minimumFrameIntervalFps = fps;
  auto stream = service.createStream({display, {}}, config, sink);
  stream->addStreamOutput(sink, vireo::StreamOutputType::screen, recorder->queue());
  std::promise<std::optional<vireo::CaptureError>> started;
  stream->startCapture([&](std::optional<vireo::CaptureError> e) { started.set_value(e); });
  if (auto e = started.get_future().get()) {
    std::fprintf(stderr, "start: %s\n", e->description.c_str());
    return 3;
  }
  // The session's still-screen check, ten times a second, so a static
  // screen costs here what it costs in a recording.
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (encode) recorder->queue().async([recorder] { recorder->repeatStillFrame(vireo::hostTimeNow()); });
  }
  std::promise<void> stopped;
  stream->stopCapture([&](std::optional<vireo::CaptureError>) { stopped.set_value(); });
  stopped.get_future().get();
  vireo::FinishResult result = vireo::FinishResult::done(0);
  if (encode) {
    std::promise<vireo::FinishResult> finished;
    recorder->finish(vireo::hostTimeNow(), [&](vireo::FinishResult r) { finished.set_value(r); });
    result = finished.get_future().get();
  }
  std::printf("delivered %lld written %lld dropped %lld finish %s\n", static_cast<long long>(sink->delivered.load()),
              static_cast<long long>(recorder->frames()), static_cast<long long>(recorder->dropped()),
              result.kind == vireo::FinishResult::Kind::done ? "done" : result.message.c_str());
  return 0;
}
