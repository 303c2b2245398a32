/*
 * Starts a child process with pipes on its stdin, stdout and stderr, collects what it prints, and
 * reports how it ended. Output gathers in two text buffers that are filled by short polls while
 * waiting for a string or for the exit, and drained once more after the exit. runProcess does the
 * whole sequence in one call: start, write input, close stdin, wait.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace vireo::test {

std::vector<nlohmann::json> ProcessResult::events() const {
  std::vector<nlohmann::json> result;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    // Parsed with exceptions on, so a non-empty line that is not JSON throws.
    result.push_back(nlohmann::json::parse(line));
  }
  return result;
}

std::vector<nlohmann::json> eventsNamed(const std::vector<nlohmann::json>& events, const std::string& name) {
  std::vector<nlohmann::json> found;
  for (const auto& e : events) {
    if (e.value("event", "") == name) found.push_back(e);
  }
  return found;
}

std::vector<std::string> ProcessResult::errLines() const {
  std::vector<std::string> result;
  std::istringstream lines(err);
  std::string line;
  while (std::getline(lines, line)) result.push_back(line);
  return result;
}

Process::Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  int inPipe[2], outPipe[2], errPipe[2];
  // Close-on-exec closes the original pipe ends in the child, while the dup2 copies on 0, 1 and 2
  // survive. Otherwise the child would hold its own stdin's write end and never see end of file.
  if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    for (const auto& [key, value] : env) setenv(key.c_str(), value.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv does not search PATH, so argv[0] must be a path. The variables in `env` are added to
    // the inherited environment.
    execv(args[0], args.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent by fork.
    _exit(127);
  }
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  in_ = inPipe[1];
  out_ = outPipe[0];
  err_ = errPipe[0];
}

Process::~Process() {
  // Once wait() has reaped the child its pid may be reused, so only an unreaped child is killed.
  if (!exited_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, out_, err_}) {
    if (fd >= 0) close(fd);
  }
}

void Process::write(const std::string& text) {
  size_t offset = 0;
  while (offset < text.size()) {
    ssize_t n = ::write(in_, text.data() + offset, text.size() - offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    offset += size_t(n);
  }
}

void Process::closeStdin() {
  if (in_ >= 0) close(in_);
  // -1 marks the pipe as closed, so neither a second call nor the destructor closes a reused
  // descriptor.
  in_ = -1;
}

void Process::closeStdout() {
  if (out_ >= 0) close(out_);
  out_ = -1;
}

void Process::sendSignal(int number) { kill(pid_, number); }

void Process::pump(int timeoutMs) {
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};  // a negative fd is skipped
  if (poll(fds, 2, timeoutMs) <= 0) return;
  char buf[65536];
  for (int k = 0; k < 2; ++k) {
    // POLLHUP counts too, because output can remain in the pipe after the child has closed its
    // end.
    if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP))) continue;
    ssize_t n = read(fds[k].fd, buf, sizeof buf);
    if (n > 0) (k == 0 ? outText_ : errText_).append(buf, size_t(n));
  }
}

bool Process::waitForOutput(int stream, const std::string& needle, std::chrono::milliseconds timeout, size_t from) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto found = [&] {
    const std::string& text = stream == 1 ? outText_ : errText_;
    return text.size() > from && text.find(needle, from) != std::string::npos;
  };
  while (std::chrono::steady_clock::now() < deadline) {
    if (found()) return true;
    pump(50);
  }
  // One last look, for text that the final pump brought in as the deadline passed.
  return found();
}

ProcessResult Process::wait(std::chrono::milliseconds timeout) {
  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    // Reading before each exit check keeps a child with much output from blocking on a full pipe.
    pump(20);
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (std::chrono::steady_clock::now() > deadline) {
      // A child killed on timeout is reported through `signal`, as SIGKILL, and not through an
      // exit code.
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
  }
  exited_ = true;
  // Drain what is left in the pipes.
  char buf[65536];
  for (int k = 0; k < 2; ++k) {
    const int fd = k == 0 ? out_ : err_;
    if (fd < 0) continue;
    // A descendant of the child may still hold the write end open; without O_NONBLOCK this read
    // would then wait for it.
    fcntl(fd, F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) (k == 0 ? outText_ : errText_).append(buf, size_t(n));
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.out = outText_;
  result.err = errText_;
  return result;
}

ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input,
                         const std::map<std::string, std::string>& env,
                         std::chrono::milliseconds timeout) {
  Process p(argv, env);
  if (!input.empty()) p.write(input);
  // Has to precede wait(), so that a child reading stdin to its end can finish.
  p.closeStdin();
  return p.wait(timeout);
}

std::string vireoBinary() { return VIREO_BINARY; }

}  // namespace vireo::test
