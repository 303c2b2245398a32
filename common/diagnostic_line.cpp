/*
 * Builds a prefixed line and pushes it out through a write loop that handles partial writes and
 * interruptions.
 */
#include "common/diagnostic_line.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace vireo {
namespace {

std::atomic<int> gErrFd{2};

}  // namespace

void writeAll(int fd, std::string_view bytes) {
  size_t offset = 0;
  while (offset < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + offset, bytes.size() - offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) return;
    offset += static_cast<size_t>(n);
  }
}

void logLine(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 8);
  line += "vireo: ";
  line += message;
  line += '\n';
  // The line is assembled first so that it normally leaves in one write, not in pieces that other
  // threads' lines could split.
  writeAll(gErrFd.load(), line);
}

void setDiagnosticDescriptorForTesting(int errFd) { gErrFd = errFd; }

}  // namespace vireo
