// A serial queue: one thread that runs posted work in order, one item at a
// time. Used for the recording queue and the mix queues.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace vireo {

class SerialQueue {
 public:
  // `label` names the thread (the kernel keeps the first 15 characters).
  explicit SerialQueue(std::string label);
  // Lets the work already queued run, then ends the thread: joined when
  // destroyed elsewhere, left to finish by itself when destroyed by its own work.
  ~SerialQueue();

  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void async(std::function<void()> work);
  // Runs `work` on the queue and returns after it ran. Called on the queue
  // itself, runs it inline instead of deadlocking.
  void sync(const std::function<void()>& work);
  bool isCurrent() const;
  const std::string& label() const { return label_; }

 private:
  // Shared with the thread, so it outlives the queue object when the last
  // owner lets go from inside a work item.
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> work;
    bool stopping = false;
  };
  static void run(const std::shared_ptr<State>& state);

  std::string label_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace vireo
