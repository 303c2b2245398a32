// Moves samples from a reader output to a writer input on one serial queue,
// as fast as the writer input takes them.
#pragma once

#include <functional>
#include <memory>

#include "mixdown/completion_group.h"
#include "mixdown/progress.h"
#include "platform/mix_media.h"

namespace vireo::Mixdown {

using SampleTransform = std::function<MixSample(const MixSample&)>;

// Enters `group`, then registers with `input` a block that runs on `queue`
// whenever the input wants data: while the input is ready it takes the next
// buffer from `output`, applies `transform` and appends the result, marking
// `progress` (when given) after each append. At the end of the output it marks
// the input finished; when an append is refused it stops without doing so.
// Either way it leaves `group` exactly once and ignores later calls. `queue`
// must outlive the writer that owns `input`.
void pumpSamples(std::shared_ptr<MixReaderOutput> output, std::shared_ptr<MixWriterInput> input,
                 std::shared_ptr<CompletionGroup> group, SerialQueue& queue,
                 SampleTransform transform, std::shared_ptr<Progress> progress);

}  // namespace vireo::Mixdown
