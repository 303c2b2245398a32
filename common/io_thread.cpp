#include "common/io_thread.h"

#include <pthread.h>

namespace vireo {

IoThread::IoThread(const std::string& label) : context_(std::make_shared<asio::io_context>()) {
  thread_ = std::thread([context = context_] {
    auto work = asio::make_work_guard(*context);
    context->run();
  });
  const std::string name = label.substr(0, 15);
  pthread_setname_np(thread_.native_handle(), name.c_str());
}

IoThread::~IoThread() {
  context_->stop();
  // Joining could wait without a bound on a call the thread is blocked in.
  if (thread_.joinable()) thread_.detach();
}

}  // namespace vireo
