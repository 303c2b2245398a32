#include "session/command_channel.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>

#include "common/utf8.h"
#include "common/version.h"
#include "platform/platform.h"
#include "session/event_stream.h"
#include "session/session.h"

namespace vireo {
namespace {

// A longer line is not held: it is answered as bad JSON with its start, and
// the rest is read past up to its line end, so a host that never ends a
// line cannot make the reader grow without bound.
constexpr size_t kMaxLineBytes = 1 << 20;

std::string_view trimmedStart(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\n\r\v\f");
  return first == std::string_view::npos ? std::string_view{} : text.substr(first);
}

void startStdinReader(asio::io_context& mainQueue, std::weak_ptr<Session> session) {
  std::thread reader([&mainQueue, session] {
    std::string line;
    bool overlong = false;
    auto deliver = [&] {
      if (overlong) {
        asio::post(mainQueue, [start = std::string(trimmedStart(line))] {
          emitError("not a JSON object: " + utf8Prefix(sanitizeUtf8(start), 200), "bad-json");
        });
      } else {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        asio::post(mainQueue, [session, line] {
          if (auto s = session.lock()) s->handleLine(line);
        });
      }
      line.clear();
      overlong = false;
    };
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::string_view chunk(buffer, static_cast<size_t>(n));
      while (!chunk.empty()) {
        const size_t end = chunk.find('\n');
        const std::string_view part = chunk.substr(0, end);
        if (!overlong) {
          if (line.size() + part.size() > kMaxLineBytes) {
            // Enough of the start for the answer; the rest is dropped.
            line.append(part.substr(0, kMaxLineBytes - std::min(line.size(), kMaxLineBytes)));
            line.resize(std::min<size_t>(line.size(), 4096));
            line.shrink_to_fit();
            overlong = true;
          } else {
            line.append(part);
          }
        }
        if (end == std::string_view::npos) break;
        deliver();
        chunk.remove_prefix(end + 1);
      }
    }
    // Text after the last line end is a line too.
    if (!line.empty() || overlong) deliver();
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
  // Hosts read the version and the system from this line.
  logLine(std::string("session ready (v") + toolVersion + ", Linux " + osVersionString(*platform.system) + ")");

  auto guard = asio::make_work_guard(mainQueue);
  mainQueue.run();
  std::exit(0);
}

}  // namespace vireo
