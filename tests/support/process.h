// Runs a program with pipes on its standard streams, for integration tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vireo::test {

struct ProcessResult {
  int exitCode = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out;
  std::string err;

  // Standard output parsed as one JSON object per line.
  std::vector<nlohmann::json> events() const;
  std::vector<std::string> errLines() const;
};

// The events of `events` whose "event" is `name`, in order.
std::vector<nlohmann::json> eventsNamed(const std::vector<nlohmann::json>& events, const std::string& name);

// A started child process. Destroying it kills the child if it still runs.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void write(const std::string& text);
  void closeStdin();
  // Closes our end of the child's standard output (its writes then fail).
  void closeStdout();
  void sendSignal(int number);
  pid_t pid() const { return pid_; }

  // Reads output until the child has printed a line containing `needle` on
  // the given stream (1 or 2) or the timeout passes; true when found. Only
  // the output from byte `from` on is searched (what came before may hold
  // an earlier answer).
  bool waitForOutput(int stream, const std::string& needle, std::chrono::milliseconds timeout, size_t from = 0);
  // Standard output read so far (by waitForOutput).
  const std::string& outputSoFar() const { return outText_; }
  // Waits for the child to end (killing it after the timeout) and collects its output.
  ProcessResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  void pump(int timeoutMs);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string outText_;
  std::string errText_;
  bool exited_ = false;
};

// Runs to completion with optional standard input.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input = "",
                         const std::map<std::string, std::string>& env = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(120));

// The vireo binary under test.
std::string vireoBinary();

}  // namespace vireo::test
