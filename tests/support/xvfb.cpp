/*
 * Runs a throwaway X server and a temporary folder for a test, each tied to the lifetime of its
 * object. The server's constructor forks, execs Xvfb and blocks on a pipe until the display number
 * arrives, so a constructed object can be connected to at once. The destructors undo this by
 * stopping and reaping the child and deleting the folder.
 */
#include "tests/support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include <X11/Xlib.h>

namespace vireo::test {

XvfbServer::XvfbServer(int width, int height) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    close(fds[0]);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    // The pipe is opened without close-on-exec, so the descriptor keeps this number across execlp.
    const std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten",
           "tcp", "-noreset", "+extension", "RANDR", "+extension", "Composite", "+extension",
           "DAMAGE", "+extension", "XFIXES", "+extension", "MIT-SHM", "+extension", "XTEST",
           static_cast<char*>(nullptr));
    // Reached only if execlp fails; the exit closes the write end, which the parent reads as end
    // of file.
    _exit(127);
  }
  // With the parent's copy closed, a child that dies ends the read with 0 instead of using up the
  // 20 s.
  close(fds[1]);
  // Xvfb writes its display number to the descriptor once it accepts clients.
  std::string number;
  pollfd pfd{fds[0], POLLIN, 0};
  for (int waited = 0; waited < 20000; waited += 100) {
    if (poll(&pfd, 1, 100) > 0) {
      char buf[32];
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, size_t(n));
      // The number may come in pieces; the newline marks its end.
      if (number.find('\n') != std::string::npos) break;
    }
  }
  close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  if (number.empty()) {
    // A throwing constructor gets no destructor call, so the child is killed and reaped here.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("Xvfb did not start (is it installed?)");
  }
  display_ = ":" + number;
}

XvfbServer::~XvfbServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vireo-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern then holds the real name.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

bool XvfbServer::waitFor(const std::function<bool(Display*)>& ready) const {
  Display* dpy = XOpenDisplay(display_.c_str());
  if (!dpy) return false;
  bool done = false;
  // 200 tries 50 ms apart give the 10 s, plus the time spent in ready.
  for (int i = 0; i < 200 && !done; ++i) {
    done = ready(dpy);
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  XCloseDisplay(dpy);
  return done;
}

}  // namespace vireo::test
