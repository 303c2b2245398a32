// Reading a whole range of a file by position, as the MP4 box readers need it.
#pragma once

#include <errno.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace vireo {

// Reads exactly `n` bytes at `at`; false (errno set, EIO for a file that
// ends first) when it cannot.
inline bool readFullyAt(int fd, uint64_t at, uint8_t* into, size_t n) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, into, n, off_t(at));
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) errno = EIO;
    if (got <= 0) return false;
    into += got;
    at += uint64_t(got);
    n -= size_t(got);
  }
  return true;
}

}  // namespace vireo
