#include "session/command_channel.h"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>

#include "platform/platform.h"
#include "session/event_stream.h"
#include "session/session.h"

namespace vireo {
namespace {

void startStdinReader(asio::io_context& mainQueue, std::weak_ptr<Session> session) {
  std::thread reader([&mainQueue, session] {
    std::string line;
    // getline strips the line feed and grows the line as needed.
    while (std::getline(std::cin, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      asio::post(mainQueue, [session, line] {
        if (auto s = session.lock()) s->handleLine(line);
      });
    }
    asio::post(mainQueue, [session] {
      if (auto s = session.lock()) s->handleStdinClosed();
    });
  });
  pthread_setname_np(reader.native_handle(), "stdin");
  reader.detach();
}

void waitForSignal(asio::signal_set& signals, std::weak_ptr<Session> session) {
  signals.async_wait([&signals, session](const std::error_code& error, int number) {
    if (error) return;
    if (auto s = session.lock()) s->requestStop("signal " + std::to_string(number));
    waitForSignal(signals, session);
  });
}

}  // namespace

void runSession() {
  ::signal(SIGPIPE, SIG_IGN);
  std::ios::sync_with_stdio(false);

  // Lives for the whole process: the session ends it with exit.
  static asio::io_context mainQueue;
  Platform& platform = defaultPlatform();
  auto session = std::make_shared<Session>(mainQueue, platform);

  // Signals arrive as main-queue work (asio runs the handler there, not in
  // signal context); each one stays installed for the life of the session.
  static asio::signal_set signals(mainQueue);
  for (int number : {SIGTERM, SIGINT, SIGHUP}) signals.add(number);
  waitForSignal(signals, session);

  startStdinReader(mainQueue, session);
  logLine("session ready (v1.0.0, macOS " + osVersionString(*platform.system) + ")");

  auto guard = asio::make_work_guard(mainQueue);
  mainQueue.run();
  std::exit(0);
}

}  // namespace vireo
