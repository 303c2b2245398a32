// The X11 capture service against a private Xvfb: flat-colour windows from
// tests/tools/color_windows, frames checked pixel by pixel.
// gtest before Xlib, whose macros (None, Bool) clash with its names.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
// clang-format on
#include <signal.h>
#include <sys/wait.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <iomanip>
#include <sstream>
#include <thread>

#include "platform/x11/x11_cursor_service.h"
#include "platform/x11/x11_pointer_service.h"
#include "platform/x11/x11_screen_capture_service.h"
#include "tests/support/process.h"
#include "tests/support/xvfb.h"

namespace vireo {
namespace {

using namespace std::chrono_literals;

// Colours are packed as in Frame::rgb and written with the same six hex digits in the window
// specs, so a window made with ff0000 must compare equal to kRed, with no tolerance.
constexpr uint32_t kRed = 0xff0000, kBlue = 0x0000ff, kGreen = 0x00ff00, kYellow = 0xffff00, kBlack = 0;

struct Frame {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> rgb;  // 0xRRGGBB
  double time = 0;
  // Rows are stored without padding, so in a frame 640 wide pixel (200, 175) is element 175 * 640
  // + 200 = 112200. There is no range check: callers must keep x and y inside the frame.
  uint32_t at(int x, int y) const { return rgb[size_t(y) * width + x]; }
};

// Half-open: the pixels run from x to x + w - 1 and from y to y + h - 1. Root and frame
// coordinates agree only when the captured area starts at the root's origin at full size.
struct Box {
  int x, y, w, h;
};

// Pixels of `box` (frame coordinates) that are not `colour`.
int countOther(const Frame& f, Box box, uint32_t colour) {
  int n = 0;
  for (int y = box.y; y < box.y + box.h; ++y) {
    // The comparison adds 0 or 1 per pixel. A result of 0 means the box is filled with the colour,
    // and w * h means none of it is there.
    for (int x = box.x; x < box.x + box.w; ++x) n += f.at(x, y) != colour;
  }
  return n;
}
// Looks at the whole frame, so it also finds pixels of a colour outside the box where they are
// expected.
int countColour(const Frame& f, uint32_t colour) {
  return int(std::count(f.rgb.begin(), f.rgb.end(), colour));
}

// Copies each frame and lets the stream's buffer go at once.
class Collector : public StreamOutput, public StreamDelegate {
 public:
  // Samples without an image or with another status than complete are dropped, so frame indexes
  // count whole pictures only. The pixels are converted before the lock is taken, which keeps a
  // waiting test from being held up by the copy.
  void didOutputVideo(const VideoSample& sample) override {
    if (!sample.image || sample.status != FrameStatus::complete) return;
    const PixelBuffer& b = *sample.image;
    Frame f{b.width(), b.height(), {}, sample.presentationTime};
    f.rgb.resize(size_t(b.width()) * b.height());
    for (int y = 0; y < b.height(); ++y) {
      // Rows are found through bytesPerRow because it may be larger than width * 4.
      const uint8_t* row = b.baseAddress() + size_t(y) * b.bytesPerRow();
      for (int x = 0; x < b.width(); ++x) {
        // Each pixel is four bytes: blue, green, red and one that is ignored. The bytes 00 00 ff
        // followed by anything become 0xff0000.
        f.rgb[size_t(y) * b.width() + x] = uint32_t(row[4 * x + 2]) << 16 | uint32_t(row[4 * x + 1]) << 8 | row[4 * x];
      }
    }
    std::lock_guard<std::mutex> guard(mutex_);
    frames_.push_back(std::move(f));
    changed_.notify_all();
  }
  void didOutputAudio(const AudioSampleBuffer& buffer, StreamOutputType type) override {
    std::lock_guard<std::mutex> guard(mutex_);
    audio_.push_back({type, buffer.numSamples});
    changed_.notify_all();
  }
  // Returns what has arrived even when the wait times out, so callers must check the size before
  // they index the result.
  std::vector<std::pair<StreamOutputType, int64_t>> waitAudio(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, 5s, [&] { return audio_.size() >= count; });
    return audio_;
  }
  // Keeps each stop and not just the first, so that tests can check that a stream reports its end
  // once.
  void didStopWithError(const CaptureError& error) override {
    std::lock_guard<std::mutex> guard(mutex_);
    stops_.push_back(error);
    changed_.notify_all();
  }

  // The first frame from index `from` on that satisfies `ok`.
  std::optional<Frame> waitFrame(size_t from, const std::function<bool(const Frame&)>& ok,
                                 std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<Frame> found;
    // The scan starts again at `from` on each wake and also runs before the first sleep, so a
    // frame delivered before this call is still found. `ok` runs with mutex_ held and must not
    // call back into the Collector, which would deadlock.
    changed_.wait_for(lock, timeout, [&] {
      for (size_t i = from; i < frames_.size(); ++i) {
        if (ok(frames_[i])) {
          // A copy, because frames_ may reallocate as soon as the lock is released.
          found = frames_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::optional<Frame> waitAnyFrame(size_t from = 0) {
    return waitFrame(from, [](const Frame&) { return true; });
  }
  // Read before an action, the count is also the index of the first frame to arrive afterwards.
  // Tests pass it as `from` to leave older frames out.
  size_t frameCount() {
    std::lock_guard<std::mutex> guard(mutex_);
    return frames_.size();
  }
  // Returns at the first stop, or with an empty list on timeout. With a timeout of 0ms it just
  // reads what has been recorded so far.
  std::vector<CaptureError> waitStops(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return !stops_.empty(); });
    return stops_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Frame> frames_;
  std::vector<CaptureError> stops_;
  std::vector<std::pair<StreamOutputType, int64_t>> audio_;
};

// An audio source that delivers one buffer of `samples` frames on start,
// or fails to start; `fail` ends it later as a vanished server would.
class FakeAudioSource : public PulseAudioSource {
 public:
  FakeAudioSource(Options options, std::optional<std::string> startError)
      : options_(std::move(options)), startError_(std::move(startError)) {}
  // The single buffer is delivered from inside start, on the caller's thread, before start
  // returns. With a start error neither handler is used or kept, so fail() needs a successful
  // start first.
  std::optional<std::string> start(BufferHandler onBuffer, FailureHandler onFailure) override {
    if (startError_) return startError_;
    onFailure_ = std::move(onFailure);
    AudioSampleBuffer b;
    // The two lengths mark the origin of a buffer: 480 comes from a source opened on the default
    // sink's monitor, 960 from any other. The audio test matches them with the output type they
    // arrive under.
    b.numSamples = options_.monitorOfDefaultSink ? 480 : 960;
    b.format = AudioFormat{double(options_.sampleRate), options_.channels};
    // One float per channel and sample, all silent: 480 samples in two channels take 960 floats.
    b.data = std::make_shared<std::vector<float>>(size_t(b.numSamples) * options_.channels, 0.f);
    onBuffer(b);
    return std::nullopt;
  }
  void stop() override {}
  void fail() { onFailure_("the audio server went away"); }

 private:
  Options options_;
  std::optional<std::string> startError_;
  FailureHandler onFailure_;
};

struct Window_ {
  uint32_t id;
  Box box;  // root coordinates of the client
};

// color_windows, with the windows it printed.
struct Client {
  std::unique_ptr<test::Process> process;
  std::vector<Window_> windows;
  int commands = 0;

  // Answers are numbered so that an earlier one cannot satisfy a later wait: the second command
  // waits for "ok 2". The newline keeps "ok 1" from matching the start of "ok 10". A failed ASSERT
  // leaves only this function, and the calling test goes on.
  void send(const std::string& command) {
    process->write(command + "\n");
    const std::string answer = "ok " + std::to_string(++commands) + "\n";
    ASSERT_TRUE(process->waitForOutput(1, answer, 5s)) << command;
  }
};

// Turns a completion callback into a blocking call: nullopt is success, and a wait of over ten
// seconds gives an error with code -1. The completion may run inside `call` itself, since the
// promise keeps the value until the future is taken.
std::optional<CaptureError> await(const std::function<void(CaptureCompletion)>& call) {
  std::promise<std::optional<CaptureError>> done;
  call([&](std::optional<CaptureError> e) { done.set_value(e); });
  auto future = done.get_future();
  if (future.wait_for(10s) != std::future_status::ready) return CaptureError{"timed out", -1};
  return future.get();
}

class X11ScreenCaptureTest : public ::testing::Test {
 protected:
  // Runs after the members are constructed, service_ among them, so DISPLAY names the private
  // server for calls made in the test body but not yet in those constructors.
  void SetUp() override { setenv("DISPLAY", xvfb_.display().c_str(), 1); }
  // Stops the streams while the server, the queue and the collector still exist, as members are
  // destroyed only after TearDown. Tests that stop a stream themselves take it out of streams_ so
  // that it is not stopped again here.
  void TearDown() override {
    for (auto& s : streams_) await([&](CaptureCompletion c) { s->stopCapture(std::move(c)); });
  }

  ShareableContent content() {
    std::promise<std::pair<std::optional<ShareableContent>, std::optional<CaptureError>>> done;
    service_.getShareableContent([&](std::optional<ShareableContent> c, std::optional<CaptureError> e) {
      done.set_value({std::move(c), std::move(e)});
    });
    auto [c, e] = done.get_future().get();
    // The message after << is evaluated only when the expectation fails, so the empty optional is
    // not dereferenced on success. The check in start() relies on this too.
    EXPECT_FALSE(e) << e->description;
    return c.value_or(ShareableContent{});
  }

  CaptureDisplay firstDisplay() {
    auto c = content();
    return c.displays.empty() ? CaptureDisplay{} : c.displays.front();
  }

  std::shared_ptr<CaptureStream> start(const ContentFilter& filter, StreamConfiguration config) {
    // A width of 0 selects the display's own size, which gives one frame pixel per screen pixel
    // and lets the tests use window positions as frame positions.
    if (config.width == 0) {
      config.width = int(filter.display.frame.width);
      config.height = int(filter.display.frame.height);
    }
    auto stream = service_.createStream(filter, config, collector_);
    EXPECT_FALSE(stream->addStreamOutput(collector_, StreamOutputType::screen, queue_));
    auto error = await([&](CaptureCompletion c) { stream->startCapture(std::move(c)); });
    EXPECT_FALSE(error) << error->description;
    streams_.push_back(stream);
    return stream;
  }

  Client runClient(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> argv{std::string(VIREO_TEST_TOOLS_DIR) + "/color_windows"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto all = env;
    // Set last, so it wins over a DISPLAY given in `env`.
    all["DISPLAY"] = xvfb_.display();
    Client client{std::make_unique<test::Process>(argv, all), {}};
    // A window manager under load can take a while to frame a new window.
    EXPECT_TRUE(client.process->waitForOutput(1, "ready\n", 30s)) << client.process->wait(1s).err;
    std::istringstream lines(client.process->outputSoFar());
    std::string line;
    // One line per window, then "ready": "7 100 100 200 150" gives id 7 and the box {100, 100,
    // 200, 150}. The tests rely on the windows coming in the order of their specs.
    while (std::getline(lines, line) && line != "ready") {
      Window_ w{};
      std::istringstream in(line);
      in >> w.id >> w.box.x >> w.box.y >> w.box.w >> w.box.h;
      client.windows.push_back(w);
    }
    return client;
  }

  bool waitForWindowManager() {
    return xvfb_.waitFor([](Display* dpy) {
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      // A window manager that follows EWMH sets this property on the root window. While it is
      // missing, the returned type stays None, so the type alone is tested and the value is freed
      // unread.
      XGetWindowProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False), 0, 1,
                         False, AnyPropertyType, &type, &format, &count, &after, &data);
      if (data) XFree(data);
      return type != None;
    });
  }
  bool waitForCompositor() {
    // A compositing manager announces itself by owning this selection, whose suffix is the screen
    // number, here 0.
    return xvfb_.waitFor(
        [](Display* dpy) { return XGetSelectionOwner(dpy, XInternAtom(dpy, "_NET_WM_CM_S0", False)) != None; });
  }

  void warpPointer(int x, int y) {
    Display* dpy = XOpenDisplay(xvfb_.display().c_str());
    ASSERT_TRUE(dpy);
    // With no source window and the root as destination, x and y are absolute positions and not
    // offsets from where the pointer is.
    XWarpPointer(dpy, None, DefaultRootWindow(dpy), 0, 0, 0, 0, x, y);
    // Waits until the server has handled the warp, so the pointer is in place before a capture
    // begins on another connection.
    XSync(dpy, False);
    XCloseDisplay(dpy);
  }

  // Declared first and so destroyed last: the server outlives the streams, the service and the
  // queue.
  test::XvfbServer xvfb_{640, 480};
  SerialQueue queue_{"test.capture"};
  X11ScreenCaptureService service_;
  std::shared_ptr<Collector> collector_ = std::make_shared<Collector>();
  std::vector<std::shared_ptr<CaptureStream>> streams_;
};

TEST_F(X11ScreenCaptureTest, FramesShowTheWindowsAndNeverTheCursor) {
  Client client = runClient({"o,100,100,200,150,ff0000", "m,350,200,100,100,0000ff"});
  ASSERT_EQ(client.windows.size(), 2u);
  warpPointer(200, 175);  // over the middle of the red window
  const CaptureDisplay display = firstDisplay();
  EXPECT_EQ(display.frame.width, 640);
  start({display, {}}, {});
  auto frame = collector_->waitFrame(0, [](const Frame& f) { return f.at(200, 175) == kRed; });
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 640);
  EXPECT_EQ(frame->height, 480);
  EXPECT_EQ(countOther(*frame, {100, 100, 200, 150}, kRed), 0);  // no cursor anywhere in it
  EXPECT_EQ(countOther(*frame, {350, 200, 100, 100}, kBlue), 0);
  // The frame time is the host clock (CLOCK_MONOTONIC).
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Five seconds allow for a slow run, yet a time counted from 1970 would miss by far.
  EXPECT_NEAR(frame->time, double(now.tv_sec) + now.tv_nsec / 1e9, 5.0);
}

// Frames are grabbed only where the screen changed, into segments that held
// older frames: every frame must still show the whole screen as it is.
TEST_F(X11ScreenCaptureTest, FramesGrabbedWhereTheScreenChangedShowTheWholeScreen) {
  std::vector<std::string> specs;
  std::vector<Box> boxes;
  for (int i = 0; i < 8; ++i) {
    // Four columns and two rows, each box with its own height: window 5 is at x = 20 + 1 * 150 =
    // 170, y = 40 + 1 * 200 = 240 and is 60 + 50 = 110 high. No two boxes overlap and all fit in
    // 640 by 480.
    boxes.push_back({20 + (i % 4) * 150, 40 + (i / 4) * 200, 100, 60 + 10 * i});
    std::ostringstream spec;
    spec << "o," << boxes.back().x << "," << boxes.back().y << "," << boxes.back().w << "," << boxes.back().h
         << ",000080";
    specs.push_back(spec.str());
  }
  Client client = runClient(specs);
  ASSERT_EQ(client.windows.size(), boxes.size());
  start({firstDisplay(), {}}, {});
  std::vector<uint32_t> colours(boxes.size(), 0x000080);
  const uint32_t palette[] = {kRed, kGreen, kBlue, kYellow};
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < boxes.size(); ++i) {
      SCOPED_TRACE("round " + std::to_string(round) + ", window " + std::to_string(i));
      // Each window gets a new colour every round: window 0 turns red, then green, then blue. A
      // leftover from an older frame therefore differs from what is expected.
      colours[i] = palette[(round + i) % 4];
      std::ostringstream hex;
      hex << std::hex << std::setw(6) << std::setfill('0') << colours[i];
      const size_t before = collector_->frameCount();
      client.send("color " + std::to_string(i) + " " + hex.str());
      // The first frame that shows any of the new colour shows all of it.
      const int area = boxes[i].w * boxes[i].h;
      auto frame = collector_->waitFrame(before, [&](const Frame& f) { return countOther(f, boxes[i], colours[i]) < area; });
      ASSERT_TRUE(frame);
      // Checks the windows that did not change as well, since a segment reused without bringing in
      // all changes made since it was last filled would show one of them in an earlier colour.
      for (size_t j = 0; j < boxes.size(); ++j) EXPECT_EQ(countOther(*frame, boxes[j], colours[j]), 0) << "window " << j;
    }
  }
}

TEST_F(X11ScreenCaptureTest, ShowsCursorDrawsItIn) {
  Client client = runClient({"o,100,100,200,150,ff0000"});
  warpPointer(200, 175);
  StreamConfiguration config;
  config.showsCursor = true;
  start({firstDisplay(), {}}, config);
  auto frame = collector_->waitAnyFrame();
  ASSERT_TRUE(frame);
  EXPECT_GT(countOther(*frame, {100, 100, 200, 150}, kRed), 20);  // the default cursor's pixels
}

TEST_F(X11ScreenCaptureTest, SourceRectGivesTheRequestedAreaAndSize) {
  Client client = runClient({"o,100,100,200,150,ff0000"});
  // The frame has the size of the source area, so nothing is scaled. In the second case the source
  // starts at (250, 200) and the window ends at (300, 250), which leaves 50 by 50 red pixels in
  // the top left corner.
  struct Case {
    const char* name;
    Rect source;
    Box red;  // where the window is in the frame
  };
  const Case cases[] = {
      {"inside the window", {150, 120, 100, 60}, {0, 0, 100, 60}},
      {"across its right edge", {250, 200, 100, 80}, {0, 0, 50, 50}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamConfiguration config;
    config.sourceRect = c.source;
    config.width = int(c.source.width);
    config.height = int(c.source.height);
    const size_t before = collector_->frameCount();
    start({firstDisplay(), {}}, config);
    auto frame = collector_->waitAnyFrame(before);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, config.width);
    EXPECT_EQ(frame->height, config.height);
    EXPECT_EQ(countOther(*frame, c.red, kRed), 0);
    // Together with the check above this shows that red fills its box and appears nowhere else.
    EXPECT_EQ(countColour(*frame, kRed), c.red.w * c.red.h);
    // Stopped before the next case, which accepts any new frame and could otherwise take one from
    // this stream.
    await([&](CaptureCompletion done) { streams_.back()->stopCapture(std::move(done)); });
    streams_.pop_back();
  }
}

TEST_F(X11ScreenCaptureTest, ExcludedWindowShowsWhatLiesBeneathAndFilterUpdatesApplyToNextFrames) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    uint32_t uncovered;  // colour where nothing lies beneath the excluded window
  };
  const Case cases[] = {
      {"without a wallpaper", {}, kBlack},
      {"with a published wallpaper", {"--wallpaper", "00ff00"}, kGreen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = c.args;
    args.push_back("o,150,150,200,200,0000ff");  // beneath
    args.push_back("o,100,100,200,150,ff0000");  // on top, excluded
    Client client = runClient(args);
    ASSERT_EQ(client.windows.size(), 2u);
    const uint32_t red = client.windows[1].id;
    const CaptureDisplay display = firstDisplay();
    const size_t first = collector_->frameCount();
    auto stream = start({display, {{red}}}, {});
    auto frame = collector_->waitAnyFrame(first);
    ASSERT_TRUE(frame);
    EXPECT_EQ(countColour(*frame, kRed), 0);
    // The red window covers 100..300 by 100..250 and the blue one starts at (150, 150), so they
    // share 150 by 100 pixels. The two strips checked next, above and left of that, make up the
    // rest: 15000 + 10000 + 5000 = 30000 = 200 * 150.
    EXPECT_EQ(countOther(*frame, {150, 150, 150, 100}, kBlue), 0);  // the blue window's hidden part
    EXPECT_EQ(countOther(*frame, {100, 100, 200, 50}, c.uncovered), 0);
    EXPECT_EQ(countOther(*frame, {100, 150, 50, 100}, c.uncovered), 0);

    // The frame with the new filter may be delivered before the completion
    // reaches this thread (a still screen sends no other), so the wait
    // starts before the update.
    size_t before = collector_->frameCount();
    ASSERT_FALSE(await([&](CaptureCompletion done) { stream->updateContentFilter({display, {}}, std::move(done)); }));
    auto shown = collector_->waitFrame(before, [](const Frame& f) { return countOther(f, {100, 100, 200, 150}, kRed) == 0; });
    ASSERT_TRUE(shown);

    // Changes beneath an excluded window show although the screen does not change there.
    before = collector_->frameCount();
    ASSERT_FALSE(
        await([&](CaptureCompletion done) { stream->updateContentFilter({display, {{red}}}, std::move(done)); }));
    // (200, 200) is in the overlap, where the screen itself shows red. Blue there proves that the
    // exclusion is in force again before the lower window is recoloured.
    ASSERT_TRUE(collector_->waitFrame(before, [](const Frame& f) { return f.at(200, 200) == kBlue; }));
    client.send("color 0 ffff00");
    // Searching from the same index is enough, because the frames that came before the colour
    // change hold no yellow at this point.
    auto yellow = collector_->waitFrame(before, [](const Frame& f) { return f.at(200, 200) == kYellow; }, 3s);
    ASSERT_TRUE(yellow);
    EXPECT_EQ(countColour(*yellow, kRed), 0);

    await([&](CaptureCompletion done) { stream->stopCapture(std::move(done)); });
    streams_.clear();
  }
}

TEST_F(X11ScreenCaptureTest, AudioSourcesFeedTheirOutputsAndTheirFailuresStopTheStream) {
  // Borrowed pointers, owned by whoever received the source from the factory. The list is cleared
  // before the second stream so that it holds only that stream's sources.
  std::vector<FakeAudioSource*> sources;
  std::optional<std::string> startError;
  // startError is captured by reference and copied into each source as it is made, so its value at
  // that moment decides whether the source will start.
  X11ScreenCaptureService service([&](PulseAudioSource::Options options) {
    auto source = std::make_unique<FakeAudioSource>(std::move(options), startError);
    sources.push_back(source.get());
    return source;
  });
  StreamConfiguration config;
  config.capturesAudio = true;
  config.capturesMicrophone = true;
  const CaptureDisplay display = firstDisplay();
  config.width = int(display.frame.width);
  config.height = int(display.frame.height);
  auto makeStream = [&] {
    auto stream = service.createStream({display, {}}, config, collector_);
    for (auto type : {StreamOutputType::screen, StreamOutputType::audio, StreamOutputType::microphone}) {
      EXPECT_FALSE(stream->addStreamOutput(collector_, type, queue_));
    }
    return stream;
  };

  startError = "no audio source named \"nope\"";
  auto refused = makeStream();
  auto error = await([&](CaptureCompletion c) { refused->startCapture(std::move(c)); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->description, *startError);

  startError.reset();
  sources.clear();
  auto stream = makeStream();
  ASSERT_FALSE(await([&](CaptureCompletion c) { stream->startCapture(std::move(c)); }));
  // This stream did not go through start(), so it has to be registered by hand for TearDown to
  // stop it.
  streams_.push_back(stream);
  ASSERT_EQ(sources.size(), 2u);
  auto audio = collector_->waitAudio(2);
  ASSERT_EQ(audio.size(), 2u);
  EXPECT_EQ(audio[0], std::make_pair(StreamOutputType::audio, int64_t(480)));
  EXPECT_EQ(audio[1], std::make_pair(StreamOutputType::microphone, int64_t(960)));
  // Both sources fail, but the stream must report one stop only.
  sources[1]->fail();
  sources[0]->fail();
  auto stops = collector_->waitStops(3s);
  // The first wait returns at the first stop. The pause gives a second one time to arrive before
  // the list is read again.
  std::this_thread::sleep_for(200ms);
  stops = collector_->waitStops(0ms);
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].code, kCaptureAudioFailed);
  EXPECT_NE(stops[0].description.find("the audio server went away"), std::string::npos);
}

TEST_F(X11ScreenCaptureTest, StaticScreenDeliversNoFramesBetweenChanges) {
  Client client = runClient({"o,100,100,200,150,ff0000"});
  start({firstDisplay(), {}}, {});
  ASSERT_TRUE(collector_->waitAnyFrame());
  std::this_thread::sleep_for(300ms);  // let the first frame settle
  const size_t resting = collector_->frameCount();
  std::this_thread::sleep_for(2500ms);  // two rechecks find nothing new
  EXPECT_EQ(collector_->frameCount(), resting);
  client.send("color 0 0000ff");
  auto changed = collector_->waitFrame(resting, [](const Frame& f) { return f.at(200, 175) == kBlue; }, 2s);
  ASSERT_TRUE(changed);
  std::this_thread::sleep_for(1500ms);
  // One change may take up to two frames to come through, but a steady flow over the 1.5 seconds
  // would go past this limit.
  EXPECT_LE(collector_->frameCount(), resting + 2);
}

TEST_F(X11ScreenCaptureTest, CapturesTheSecondOfTwoMonitors) {
  auto split = test::runProcess({std::string(VIREO_TEST_TOOLS_DIR) + "/set_monitors"}, "",
                                {{"DISPLAY", xvfb_.display()}});
  ASSERT_EQ(split.exitCode, 0) << split.err;
  // Positions are root coordinates: red lies in the left half of the 640 pixel screen, and blue,
  // at 400, in the right half.
  Client client = runClient({"o,20,40,100,100,ff0000", "o,400,40,100,100,0000ff"});
  const ShareableContent c = content();
  ASSERT_EQ(c.displays.size(), 2u);
  // The right half is primary, so the left monitor lies at negative x.
  const auto left = std::find_if(c.displays.begin(), c.displays.end(),
                                 [](const CaptureDisplay& d) { return d.frame.x < 0; });
  ASSERT_NE(left, c.displays.end());
  // The primary right half starts at 0, so the left one starts at -320, which is root x 0. The red
  // window at root x 20 therefore also appears at x 20 in the frame.
  EXPECT_EQ(left->frame.x, -320);
  EXPECT_EQ(left->frame.width, 320);
  start({*left, {}}, {});
  auto frame = collector_->waitAnyFrame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 320);
  EXPECT_EQ(countOther(*frame, {20, 40, 100, 100}, kRed), 0);
  EXPECT_EQ(countColour(*frame, kBlue), 0);

  // The monitor goes away: the stream stops by itself.
  Display* dpy = XOpenDisplay(xvfb_.display().c_str());
  ASSERT_TRUE(dpy);
  // RandR names a monitor by an atom, and displayId is used here as that atom.
  XRRDeleteMonitor(dpy, DefaultRootWindow(dpy), Atom(left->displayId));
  XSync(dpy, False);
  XCloseDisplay(dpy);
  auto stops = collector_->waitStops(3s);
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].code, kCaptureDisplayGone);
}

TEST_F(X11ScreenCaptureTest, ServerDeathStopsTheStreamOnceAndServicesFailHarmlessly) {
  Client client = runClient({"o,100,100,200,150,ff0000"});
  X11PointerService pointer;
  X11CursorService cursors;
  pointer.mouseLocation();  // the shared connection is open
  cursors.currentCursor();
  start({firstDisplay(), {}}, {});
  ASSERT_TRUE(collector_->waitAnyFrame());
  // The client is ended first, so that it is not connected when the server dies.
  client.process.reset();
  // SIGKILL cannot be caught, so the server gets no chance to shut down in order.
  ASSERT_EQ(kill(xvfb_.pid(), SIGKILL), 0);  // as a crash would

  auto stops = collector_->waitStops(5s);
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].code, kCaptureConnectionLost);
  EXPECT_FALSE(stops[0].description.empty());
  // Xlib's default handler for a lost connection ends the process, so merely returning from these
  // calls is part of the test. Repeating them covers the calls made after the loss has been
  // noticed.
  for (int i = 0; i < 3; ++i) {
    pointer.mouseLocation();
    EXPECT_EQ(cursors.currentCursor(), nullptr);
  }
  EXPECT_FALSE(pointer.warpPointer({10, 10}));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(collector_->waitStops(0ms).size(), 1u);
}

// Under a reparenting window manager the host names the client window; the
// frame and its title bar go with it.
TEST_F(X11ScreenCaptureTest, ExcludingAClientUnderOpenboxRemovesItsFrame) {
  // The window manager must be up before the client starts, so that the window is already framed
  // when its tree is examined.
  test::Process wm({"/usr/bin/openbox", "--sm-disable"}, {{"DISPLAY", xvfb_.display()}});
  ASSERT_TRUE(waitForWindowManager());
  Client client = runClient({"--wallpaper", "00ff00", "m,150,150,200,150,ff0000"});
  ASSERT_EQ(client.windows.size(), 1u);
  const uint32_t clientId = client.windows[0].id;
  // The frame: the client's ancestor that is a child of the root.
  Display* dpy = XOpenDisplay(xvfb_.display().c_str());
  ASSERT_TRUE(dpy);
  Window w = clientId, frameId = 0;
  // Climbs until the parent is the root. A window without a frame ends the loop on the first pass
  // with w still the client, which the ASSERT_NE below reports.
  for (;;) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    ASSERT_TRUE(XQueryTree(dpy, w, &root, &parent, &children, &n));
    if (children) XFree(children);
    if (parent == root) break;
    w = parent;
  }
  frameId = w;
  ASSERT_NE(frameId, Window(clientId)) << "openbox did not frame the window";
  XWindowAttributes frame{};
  XGetWindowAttributes(dpy, frameId, &frame);
  XCloseDisplay(dpy);

  const ShareableContent c = content();
  auto listed = [&](uint32_t id) {
    return std::any_of(c.windows.begin(), c.windows.end(), [&](const CaptureWindow& cw) { return cw.windowId == id; });
  };
  EXPECT_TRUE(listed(clientId));
  EXPECT_TRUE(listed(uint32_t(frameId)));

  // X gives the position of the border's outer corner but a size without the border, so the border
  // is added on both sides: width 200 with border 1 covers 202 pixels.
  const Box frameBox{frame.x, frame.y, frame.width + 2 * frame.border_width, frame.height + 2 * frame.border_width};
  struct Case {
    const char* name;
    uint32_t excluded;
  };
  const Case cases[] = {{"by client id", clientId}, {"by frame id", uint32_t(frameId)}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const size_t before = collector_->frameCount();
    start({c.displays.front(), {{k.excluded}}}, {});
    auto shot = collector_->waitAnyFrame(before);
    ASSERT_TRUE(shot);
    EXPECT_EQ(countColour(*shot, kRed), 0);
    EXPECT_EQ(countOther(*shot, frameBox, kGreen), 0);  // title bar and borders too
    await([&](CaptureCompletion done) { streams_.back()->stopCapture(std::move(done)); });
    streams_.pop_back();
  }
  // Without the exclusion the framed window is there with its decorations.
  start({c.displays.front(), {}}, {});
  auto plain = collector_->waitAnyFrame(collector_->frameCount());
  ASSERT_TRUE(plain);
  EXPECT_EQ(countOther(*plain, client.windows[0].box, kRed), 0);
  // The client area alone accounts for 200 * 150 = 30000 pixels that are not green, so a higher
  // count means that decorations are visible around it.
  EXPECT_GT(countOther(*plain, frameBox, kGreen), client.windows[0].box.w * client.windows[0].box.h);
}

TEST_F(X11ScreenCaptureTest, CaptureUnderACompositingManagerShowsTheWindows) {
  test::Process compositor({"/usr/bin/xcompmgr"}, {{"DISPLAY", xvfb_.display()}});
  ASSERT_TRUE(waitForCompositor());
  Client client = runClient({"--wallpaper", "00ff00", "o,150,150,200,200,0000ff", "o,100,100,200,150,ff0000"});
  const CaptureDisplay display = firstDisplay();
  start({display, {}}, {});
  // The compositor paints on its own schedule: wait for a frame that shows
  // both windows whole.
  auto frame = collector_->waitFrame(0, [](const Frame& f) {
    // The second box is the part of the blue window right of and below the red one, which red does
    // not cover.
    return countOther(f, {100, 100, 200, 150}, kRed) == 0 && countOther(f, {300, 250, 50, 100}, kBlue) == 0;
  });
  ASSERT_TRUE(frame) << "no frame showed both windows";
  // Exclusion works beside the compositor's own redirection.
  start({display, {{client.windows[1].id}}}, {});
  // The first stream still runs and feeds the same collector, so the frame is picked by content:
  // one that shows the red window does not match.
  auto excluded = collector_->waitFrame(0, [](const Frame& f) {
    return countColour(f, kRed) == 0 && countOther(f, {150, 150, 150, 100}, kBlue) == 0;
  });
  ASSERT_TRUE(excluded) << "no frame left the red window out and showed the blue one beneath";
}

}  // namespace
}  // namespace vireo
