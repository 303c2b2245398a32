/*
 * Checks the exact bytes that events, errors and log lines put on the output and diagnostic
 * descriptors. Tests point both descriptors at pipes, emit, and compare what comes out at the read
 * ends. The descriptors are one setting for the whole process, so a test has to put back 1 and 2,
 * or set new ones, before anything else writes. Beyond the encoding, the tests cover values JSON
 * can't hold, several threads writing at once and a reader that has gone away.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "session/event_stream.h"

namespace vireo {
namespace {

// Captures what the event stream writes to its two descriptors.
class StreamCapture {
 public:
  StreamCapture() {
    // Non-blocking, so that reading an empty pipe returns an error at once instead of waiting for
    // a writer that is this same thread.
    EXPECT_EQ(pipe2(out_, O_NONBLOCK), 0);
    EXPECT_EQ(pipe2(err_, O_NONBLOCK), 0);
    setOutputDescriptorsForTesting(out_[1], err_[1]);
  }
  ~StreamCapture() {
    // Output goes back to the standard descriptors before the pipes close; otherwise later writes
    // would go to closed or reused descriptor numbers.
    setOutputDescriptorsForTesting(1, 2);
    for (int fd : {out_[0], out_[1], err_[0], err_[1]}) close(fd);
  }
  std::string out() { return drain(out_[0]); }
  std::string err() { return drain(err_[0]); }

 private:
  static std::string drain(int fd) {
    std::string text;
    char buf[4096];
    // Stops at an empty pipe, where read() gives -1. What was read is gone from the pipe, so a
    // second call returns only newer text.
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    return text;
  }
  int out_[2];
  int err_[2];
};

// Compares whole lines, so key order, spacing and number format all count. decimalNumber rounds to
// the given places and drops trailing zeros: 60.0 gives 60, and 0.125 at two places gives 0.13. It
// turns NaN into 0, while a plain double keeps the digits needed to read it back.
TEST(EmitEvent, WritesOneCompactLine) {
  struct Case {
    const char* name;
    JsonObject event;
    const char* line;
  } cases[] = {
      {"slashes stay unescaped", {{"out", "/tmp/a/b.mp4"}}, R"({"out":"/tmp/a/b.mp4"})"},
      {"line feed and quote escaped", {{"m", "a\nb\"c\\"}}, R"({"m":"a\nb\"c\\"})"},
      {"non-ASCII as UTF-8", {{"m", "rect needs (≥ 2) — ok"}}, R"({"m":"rect needs (≥ 2) — ok"})"},
      {"control character", {{"m", std::string("a\x01") + "b"}}, R"({"m":"a\u0001b"})"},
      {"invalid UTF-8 replaced", {{"m", std::string("a\xff")}}, "{\"m\":\"a\xEF\xBF\xBD\"}"},
      {"insertion order, nested values",
       {{"z", 1}, {"a", JsonArray{true, nullptr, 2.5}}, {"m", JsonObject{{"k", "v"}}}},
       R"({"z":1,"a":[true,null,2.5],"m":{"k":"v"}})"},
      {"decimal numbers keep their text",
       {{"a", decimalNumber(60.0, 2)}, {"b", decimalNumber(2500.5, 1)}, {"c", decimalNumber(0.125, 2)},
        {"d", decimalNumber(NAN, 2)}},
       R"({"a":60,"b":2500.5,"c":0.13,"d":0})"},
      {"plain doubles read back exactly", {{"x", 0.1}, {"y", -1440.0}, {"z", 1e21}},
       R"({"x":0.1,"y":-1440,"z":1e+21})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamCapture capture;
    emitEvent(c.event);
    EXPECT_EQ(capture.out(), std::string(c.line) + "\n");
    EXPECT_EQ(capture.err(), "");
  }
}

// JSON has no NaN or infinity. Even one nested inside an array and an object must hold back the
// whole line rather than leave a broken one, and the diagnostic still names the event.
TEST(EmitEvent, UnencodableMapGivesOnlyADiagnostic) {
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    StreamCapture capture;
    emitEvent(JsonObject{{"event", "status"}, {"nested", JsonArray{JsonObject{{"v", bad}}}}});
    EXPECT_EQ(capture.out(), "");
    const std::string err = capture.err();
    EXPECT_EQ(err.rfind("vireo: could not encode event ", 0), 0u) << err;
    EXPECT_NE(err.find("status"), std::string::npos);
    EXPECT_EQ(err.back(), '\n');
  }
}

// Each error goes out twice, as an event for the reader and as a diagnostic line with the code in
// brackets. The diagnostic has the same form whether the error is fatal or not.
TEST(EmitError, FatalKeyOnlyWhenFatal) {
  StreamCapture capture;
  emitError("not recording", "not-recording", false);
  emitError("disk full", "writer-failed", true);
  EXPECT_EQ(capture.out(),
            "{\"event\":\"error\",\"message\":\"not recording\",\"code\":\"not-recording\"}\n"
            "{\"event\":\"error\",\"message\":\"disk full\",\"code\":\"writer-failed\",\"fatal\":true}\n");
  EXPECT_EQ(capture.err(),
            "vireo: error [not-recording] not recording\nvireo: error [writer-failed] disk full\n");
}

TEST(EmitEvent, ConcurrentLinesStayWhole) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string collected;
  // This pipe blocks, and 40 lines of over 20000 bytes are far more than it holds, so the writers
  // would hang without a thread that reads alongside them.
  std::thread reader([&] {
    char buf[8192];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) collected.append(buf, size_t(n));
  });
  setOutputDescriptorsForTesting(fds[1], 2);
  const std::string big(20000, 'x');  // larger than one atomic pipe write
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t, &big] {
        for (int i = 0; i < 10; ++i) emitEvent(JsonObject{{"t", t}, {"i", i}, {"pad", big}});
      });
    }
    for (auto& th : threads) th.join();
  }
  setOutputDescriptorsForTesting(1, 2);
  // Closing the last write end makes the reader's read() return 0 and ends its loop. Only after
  // the join is `collected` free to be read here.
  close(fds[1]);
  reader.join();
  close(fds[0]);
  size_t lines = 0;
  size_t start = 0;
  for (size_t nl; (nl = collected.find('\n', start)) != std::string::npos; start = nl + 1) {
    // Lines mixed into each other would fail to parse or carry a damaged pad.
    auto parsed = nlohmann::json::parse(collected.substr(start, nl - start));
    EXPECT_EQ(parsed["pad"], big);
    ++lines;
  }
  EXPECT_EQ(lines, 40u);
  // Nothing is left after the last line feed, so no line was cut short.
  EXPECT_EQ(start, collected.size());
}

TEST(EmitEvent, ClosedReaderDoesNotStopLaterLines) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  // By default, writing to a pipe without a reader kills the process with SIGPIPE; ignored, the
  // write fails with EPIPE instead.
  signal(SIGPIPE, SIG_IGN);
  // Both descriptors lead to the dead pipe, so a diagnostic about the failed write is lost as
  // well.
  setOutputDescriptorsForTesting(fds[1], fds[1]);
  emitEvent(JsonObject{{"event", "status"}});  // EPIPE, dropped
  logLine("lost");
  close(fds[1]);
  StreamCapture capture;
  emitEvent(JsonObject{{"event", "status"}});
  EXPECT_EQ(capture.out(), "{\"event\":\"status\"}\n");
}

}  // namespace
}  // namespace vireo
