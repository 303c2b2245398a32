/*
 * Checks two stages of an audio mixdown with in-memory fakes: the mixer that sums several tracks,
 * and the pump that carries buffers from an output to a writer input. Mixer tests feed scripted
 * buffers in and read until an empty buffer, which marks the end. Pump tests run on a serial queue
 * while the test thread waits on a completion group or drains the queue. Because the pump works on
 * that queue, fake input and output are inspected only after such a wait.
 */
#include <gtest/gtest.h>

#include <climits>
#include <deque>

#include "mixdown/audio_mix_output.h"
#include "mixdown/pump_samples.h"

namespace vireo::Mixdown {
namespace {

// One value is one frame here, so pts and value indexes share a unit: values {3, 4} at pts 5 cover
// frames 5 and 6.
MixSample mono(int64_t pts, std::vector<float> values) {
  return MixSample::pcmAt(std::make_shared<const std::vector<float>>(std::move(values)), {48000, 1}, pts);
}

// Hands out a fixed list of buffers, then the end.
class ListOutput : public MixReaderOutput {
 public:
  explicit ListOutput(std::vector<MixSample> buffers) : buffers_(buffers.begin(), buffers.end()) {}
  // The read that finds the list empty is counted too, so draining n buffers to the end gives n +
  // 1 reads.
  MixSample copyNextSampleBuffer() override {
    ++reads;
    if (buffers_.empty()) return {};
    MixSample b = buffers_.front();
    buffers_.pop_front();
    return b;
  }
  int reads = 0;

 private:
  std::deque<MixSample> buffers_;
};

struct Chunk {
  int64_t pts;
  std::vector<float> values;
};

TEST(AudioMixOutput, SumsTracksAtUnitGainOnTheirCommonTimeline) {
  struct Case {
    const char* name;
    std::vector<std::vector<Chunk>> tracks;
    // Overlap example: the first buffer fills frames 0 to 2, the second starts at 1, so its two 9s
    // fall on used frames and 4, 5 land on frames 3 and 4.
    std::vector<float> expected;  // the whole mixed output, frame by frame
  } cases[] = {
      {"two tracks from zero, the longer one runs on alone",
       {{{0, {1, 2, 3, 4, 5, 6}}}, {{0, {10, 20, 30}}}},
       {11, 22, 33, 4, 5, 6}},
      {"a track that starts late adds silence before it",
       {{{0, {1, 1, 1, 1}}}, {{2, {5, 5, 5, 5}}}},
       {1, 1, 6, 6, 5, 5}},
      {"a gap inside a track is silence, later buffers keep their times",
       {{{0, {1, 2}}, {5, {3, 4}}}, {{0, {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f}}}},
       {1.5f, 2.5f, 0.5f, 0.5f, 0.5f, 3.5f, 4.5f}},
      {"overlapping samples of one track are used once",
       {{{0, {1, 2, 3}}, {1, {9, 9, 4, 5}}}},
       {1, 2, 3, 4, 5}},
      {"samples before the file's zero are dropped", {{{-2, {9, 9, 1, 2}}}, {{0, {1, 1}}}}, {2, 3}},
      {"one track alone passes unchanged, loud values included",
       {{{0, {0.9f, -1.5f, 2.0f}}}},
       {0.9f, -1.5f, 2.0f}},
      {"a track with nothing in it adds nothing", {{{0, {1, 2, 3}}}, {}}, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<MixReaderOutput>> tracks;
    for (const auto& chunks : c.tracks) {
      std::vector<MixSample> buffers;
      for (const Chunk& chunk : chunks) buffers.push_back(mono(chunk.pts, chunk.values));
      tracks.push_back(std::make_shared<ListOutput>(buffers));
    }
    // Three frames per buffer, so sums cross buffer and chunk borders.
    AudioMixOutput mix(tracks, {48000, 1}, 3);
    std::vector<float> all;
    int64_t expectedPts = 0;
    for (MixSample b = mix.copyNextSampleBuffer(); !b.empty(); b = mix.copyNextSampleBuffer()) {
      // Each buffer must start where the previous one ended, so silence has to be handed out as
      // real frames rather than as a jump in pts.
      EXPECT_EQ(b.pts, expectedPts);
      EXPECT_EQ(b.timescale, 48000);
      EXPECT_LE(b.numSamples(), 3);
      expectedPts += b.numSamples();
      all.insert(all.end(), b.pcm->begin(), b.pcm->end());
    }
    // Exact float comparison is sound because the sums here, whole numbers and halves, have no
    // rounding error.
    EXPECT_EQ(all, c.expected);
  }
}

TEST(AudioMixOutput, AGapLongerThanAllowedStopsTheMixAsDamaged) {
  struct Case {
    const char* name;
    std::vector<Chunk> track;
    // The gap runs from the end of the previous buffer, or from zero for the first. Frames 0 and 1
    // are filled, so a next pts of 10 leaves 8 missing frames and passes, while 11 leaves 9 and
    // fails.
    int64_t maxGap;
    bool damaged;
  } cases[] = {
      {"a gap of exactly the bound is silence", {{0, {1, 2}}, {10, {3}}}, 8, false},
      {"a gap one frame longer is damage", {{0, {1, 2}}, {11, {3}}}, 8, true},
      {"a first buffer far from the file's zero is damage", {{9, {1}}}, 8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<MixSample> buffers;
    for (const Chunk& chunk : c.track) buffers.push_back(mono(chunk.pts, chunk.values));
    AudioMixOutput mix({std::make_shared<ListOutput>(buffers)}, {48000, 1}, 4096, c.maxGap);
    int64_t frames = 0;
    for (MixSample b = mix.copyNextSampleBuffer(); !b.empty(); b = mix.copyNextSampleBuffer())
      frames += b.numSamples();
    if (c.damaged) {
      // rfind with position 0 can match only at the start, which makes this a prefix test.
      EXPECT_EQ(mix.error().rfind("an audio track jumps ", 0), 0u) << mix.error();
      EXPECT_NE(mix.error().find("the file is damaged"), std::string::npos);
      // Nothing past the jump is handed out, and no silence for it.
      EXPECT_LE(frames, 2);
    } else {
      EXPECT_EQ(mix.error(), "");
      // With the accepted gap the total is the last pts plus its length, 10 + 1 = 11 frames,
      // silence included.
      EXPECT_EQ(frames, c.track.back().pts + int64_t(c.track.back().values.size()));
    }
  }
}

TEST(AudioMixOutput, StereoFramesStayTogether) {
  // Built as mono and then relabelled: four values become two stereo frames. The second track's
  // single frame sits at pts 1, so it adds to the second pair: 2 + 10 and -2 + 20.
  MixSample a = mono(0, {1, -1, 2, -2});
  a.format.channels = 2;
  MixSample b = mono(1, {10, 20});
  b.format.channels = 2;
  AudioMixOutput mix(
      {std::make_shared<ListOutput>(std::vector{a}), std::make_shared<ListOutput>(std::vector{b})},
      {48000, 2}, 4096);
  MixSample out = mix.copyNextSampleBuffer();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(*out.pcm, (std::vector<float>{1, -1, 12, 18}));
  EXPECT_TRUE(mix.copyNextSampleBuffer().empty());
}

// A writer input with knobs: how many appends it takes before it reports not
// ready, which append it refuses; and records of what reached it.
class FakeInput : public MixWriterInput {
 public:
  bool isReadyForMoreMediaData() override { return readyBudget > 0; }
  bool append(const MixSample& buffer) override {
    // Compares with the number of buffers already taken, so 2 refuses the third append and -1
    // refuses none. A refused buffer is neither recorded nor charged to the budget, so a retry
    // would be refused again.
    if (int(appended.size()) == refuseAt) return false;
    appended.push_back(buffer);
    --readyBudget;
    return true;
  }
  void markAsFinished() override { ++finishedCalls; }
  // Queues the block once straight away and keeps it for later calls. The queue is held by plain
  // pointer and must outlive its use here.
  void requestMediaDataWhenReady(SerialQueue& queue, std::function<void()> block) override {
    queue_ = &queue;
    block_ = std::move(block);
    queue.async(block_);
  }
  // What the writer does when the input wants data again.
  void callAgain() { queue_->async(block_); }

  int readyBudget = INT_MAX;
  int refuseAt = -1;
  std::vector<MixSample> appended;
  int finishedCalls = 0;

 private:
  SerialQueue* queue_ = nullptr;
  std::function<void()> block_;
};

std::vector<MixSample> numbered(int n) {
  std::vector<MixSample> buffers;
  for (int i = 0; i < n; ++i) buffers.push_back(mono(i, {float(i)}));
  return buffers;
}

TEST(PumpSamples, MovesEveryBufferThroughTheTransformThenFinishesOnce) {
  SerialQueue queue("test.pump");
  auto output = std::make_shared<ListOutput>(numbered(5));
  auto input = std::make_shared<FakeInput>();
  auto group = std::make_shared<CompletionGroup>();
  auto progress = std::make_shared<Progress>();
  // Starting below zero lets the final check tell a pump that updated the time from one that left
  // it alone.
  progress->last = -1;  // long ago
  pumpSamples(
      output, input, group, queue,
      [](const MixSample& b) { return mono(b.pts, {(*b.pcm)[0] * 10}); }, progress);
  group->wait();
  input->callAgain();  // a late call after the end does nothing
  // An empty sync on the serial queue returns only after the blocks queued earlier, so the late
  // call has run before the checks.
  queue.sync([] {});
  ASSERT_EQ(input->appended.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ((*input->appended[i].pcm)[0], i * 10.0f);
  EXPECT_EQ(input->finishedCalls, 1);
  // Five buffers plus the empty read that signals the end; the late call must not read again.
  EXPECT_EQ(output->reads, 6);
  EXPECT_GT(progress->last, 0);
}

TEST(PumpSamples, WaitsWhileTheInputIsNotReadyAndGoesOnWhenCalledAgain) {
  SerialQueue queue("test.pump");
  auto output = std::make_shared<ListOutput>(numbered(5));
  auto input = std::make_shared<FakeInput>();
  input->readyBudget = 2;
  auto group = std::make_shared<CompletionGroup>();
  pumpSamples(output, input, group, queue, nullptr, nullptr);
  // Waiting on the group would hang here, since the pump has paused without finishing; draining
  // the queue is enough to see the first two appends.
  queue.sync([] {});
  EXPECT_EQ(input->appended.size(), 2u);
  EXPECT_EQ(input->finishedCalls, 0);
  // The budget is changed on the queue because the pump's block reads it there; setting it from
  // the test thread could race.
  queue.sync([&] { input->readyBudget = 100; });
  input->callAgain();
  group->wait();
  EXPECT_EQ(input->appended.size(), 5u);
  EXPECT_EQ(input->finishedCalls, 1);
}

TEST(PumpSamples, StopsWithoutFinishingWhenAnAppendIsRefused) {
  SerialQueue queue("test.pump");
  auto output = std::make_shared<ListOutput>(numbered(5));
  auto input = std::make_shared<FakeInput>();
  input->refuseAt = 2;
  auto group = std::make_shared<CompletionGroup>();
  auto progress = std::make_shared<Progress>();
  pumpSamples(output, input, group, queue, nullptr, progress);
  group->wait();  // left once: a second leave would underflow and a missing one hang
  input->callAgain();
  queue.sync([] {});
  EXPECT_EQ(input->appended.size(), 2u);
  EXPECT_EQ(input->finishedCalls, 0);
  // Two buffers accepted and a third read but refused. The later call must not read a fourth.
  EXPECT_EQ(output->reads, 3);
}

}  // namespace
}  // namespace vireo::Mixdown
