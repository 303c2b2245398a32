#include "platform/stream_outputs.h"

#include <algorithm>

namespace vireo {

bool StreamOutputs::add(std::weak_ptr<StreamOutput> output, StreamOutputType type, SerialQueue& queue) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (sealed_) return false;
  entries_.push_back(Entry{std::move(output), type, &queue});
  return true;
}

void StreamOutputs::seal() {
  std::lock_guard<std::mutex> guard(mutex_);
  sealed_ = true;
}

std::vector<SerialQueue*> StreamOutputs::queues(std::optional<StreamOutputType> type) const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<SerialQueue*> queues;
  for (const auto& e : entries_) {
    if (type && e.type != *type) continue;
    if (std::find(queues.begin(), queues.end(), e.queue) == queues.end()) queues.push_back(e.queue);
  }
  return queues;
}

std::vector<StreamOutputs::Entry> StreamOutputs::entries(StreamOutputType type) const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<Entry> found;
  for (const auto& e : entries_) {
    if (e.type == type) found.push_back(e);
  }
  return found;
}

void StreamOutputs::endDelivery() {
  delivering_ = false;
  // Work already queued checks `delivering_`; a marker behind it on every
  // queue tells when none of it can still call an output.
  for (SerialQueue* queue : queues()) queue->sync([] {});
}

}  // namespace vireo
