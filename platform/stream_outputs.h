// The outputs a capture stream hands its samples to, each on its own serial
// queue. Outputs are added before the capture starts; delivery ends once,
// and after that no handed work reaches an output. The screen backends'
// streams keep one each.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/serial_queue.h"
#include "platform/screen_capture_service.h"

namespace vireo {

class StreamOutputs : public std::enable_shared_from_this<StreamOutputs> {
 public:
  // False once sealed.
  bool add(std::weak_ptr<StreamOutput> output, StreamOutputType type, SerialQueue& queue);
  // No output is added from now on (the capture starts).
  void seal();
  // The distinct queues of the outputs of `type`, or of every output.
  std::vector<SerialQueue*> queues(std::optional<StreamOutputType> type = std::nullopt) const;

  // Hands `call` (StreamOutput&) to every output of `type` on its queue.
  // Work that runs after delivery ended, or after this is gone, does nothing.
  template <typename F>
  void deliver(StreamOutputType type, F call) {
    for (const Entry& e : entries(type)) {
      e.queue->async([self = weak_from_this(), output = e.output, call] {
        auto outputs = self.lock();
        if (!outputs || !outputs->delivering_) return;
        if (auto o = output.lock()) call(*o);
      });
    }
  }

  // Ends delivery, then waits until no work already handed to the queues can
  // still reach an output.
  void endDelivery();

 private:
  struct Entry {
    std::weak_ptr<StreamOutput> output;
    StreamOutputType type;
    SerialQueue* queue;
  };
  std::vector<Entry> entries(StreamOutputType type) const;

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  bool sealed_ = false;
  std::atomic<bool> delivering_{true};
};

}  // namespace vireo
