// Counts running tasks and lets one thread wait, without a time limit, until
// all of them have left.
#pragma once

#include <condition_variable>
#include <mutex>

namespace vireo::Mixdown {

class CompletionGroup {
 public:
  void enter() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++running_;
  }
  void leave() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--running_ == 0) done_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  int running_ = 0;
};

}  // namespace vireo::Mixdown
