// A serial queue: one thread that runs posted work in order, one item at a
// time. Used for the recording queue and the mix queues.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace vireo {

class SerialQueue {
 public:
  // `label` names the thread (the kernel keeps the first 15 characters).
  explicit SerialQueue(std::string label);
  // Runs the work already queued, then joins the thread.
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
  void run();

  std::string label_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> work_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vireo
