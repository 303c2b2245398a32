/*
 * Runs posted closures one after another on a dedicated thread. Callers push onto a deque under
 * the mutex and signal the condition variable; the loop takes items from the front and runs them
 * with the mutex released, so an item may post more work. The loop holds its own reference to the
 * shared state instead of using the queue object.
 */
#include "common/serial_queue.h"

#include <pthread.h>

#include <future>

namespace vireo {

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), state_(std::make_shared<State>()) {
  thread_ = std::thread([state = state_] { run(state); });
  // Thread names are limited to 15 characters; keep the distinctive tail.
  std::string name = label_.size() > 15 ? label_.substr(label_.size() - 15) : label_;
  pthread_setname_np(thread_.native_handle(), name.c_str());
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_one();
  // A thread cannot join itself, so a queue destroyed by its own work item detaches instead.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void SerialQueue::async(std::function<void()> work) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->work.push_back(std::move(work));
  }
  state_->wake.notify_one();
}

void SerialQueue::sync(const std::function<void()>& work) {
  if (isCurrent()) {
    work();
    return;
  }
  std::promise<void> done;
  async([&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

void SerialQueue::run(const std::shared_ptr<State>& state) {
  for (;;) {
    std::function<void()> item;
    {
      std::unique_lock<std::mutex> lock(state->mutex);
      state->wake.wait(lock, [&] { return state->stopping || !state->work.empty(); });
      // The wait ends with an empty deque only when stopping is set, so work queued earlier is
      // drained first.
      if (state->work.empty()) return;
      item = std::move(state->work.front());
      state->work.pop_front();
    }
    item();
  }
}

}  // namespace vireo
