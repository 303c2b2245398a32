#include "mixdown/pump_samples.h"

namespace vireo::Mixdown {

void pumpSamples(std::shared_ptr<MixReaderOutput> output, std::shared_ptr<MixWriterInput> input,
                 std::shared_ptr<CompletionGroup> group, SerialQueue& queue,
                 SampleTransform transform, std::shared_ptr<Progress> progress) {
  struct Pump {
    std::shared_ptr<MixReaderOutput> output;
    std::shared_ptr<CompletionGroup> group;
    SampleTransform transform;
    std::shared_ptr<Progress> progress;
    bool done = false;  // touched only on the pump's queue
  };
  auto pump = std::make_shared<Pump>(
      Pump{std::move(output), group, std::move(transform), std::move(progress)});
  group->enter();
  // The input keeps the block, so the block holds its input weakly: no cycle.
  std::weak_ptr<MixWriterInput> weakInput = input;
  input->requestMediaDataWhenReady(queue, [pump, weakInput] {
    if (pump->done) return;  // the writer may call again after the end
    auto in = weakInput.lock();
    if (!in) {
      pump->done = true;
      pump->group->leave();
      return;
    }
    while (in->isReadyForMoreMediaData()) {
      MixSample next = pump->output->copyNextSampleBuffer();
      if (next.empty()) {
        in->markAsFinished();
        pump->done = true;
        pump->group->leave();
        return;
      }
      MixSample out = pump->transform ? pump->transform(next) : next;
      if (!in->append(out)) {
        pump->done = true;
        pump->group->leave();
        return;
      }
      if (pump->progress) pump->progress->markNow();
    }
  });
}

}  // namespace vireo::Mixdown
