// An Asio io_context run by one thread of its own, for timers whose work may
// wait on a server (the cursor sampler asks the display server for the
// pointer). Such work must never hold up the main queue, and ending the
// thread must not wait for it either: when the owner lets go, the context is
// stopped and the thread is left to end by itself once the call it is in
// returns (it keeps the context alive until then).
#pragma once

#include <memory>
#include <string>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace vireo {

class IoThread {
 public:
  // `label` names the thread (the kernel keeps the first 15 characters).
  explicit IoThread(const std::string& label);
  ~IoThread();
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  asio::io_context& context() { return *context_; }

 private:
  std::shared_ptr<asio::io_context> context_;
  std::thread thread_;
};

}  // namespace vireo
