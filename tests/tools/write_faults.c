/* Makes file calls on one file fail, for tests of how vireo reports it.
 * Loaded with LD_PRELOAD and armed by the environment:
 *   VIREO_FAULT_FILE   the file's absolute path, as /proc/self/fd shows it
 *   VIREO_FAULT_CALL   "pwrite", "pread" or "fdatasync"
 *   VIREO_FAULT_FROM   the 1-based number of that call on the file from
 *                      which on every one fails (1: all of them)
 *   VIREO_FAULT_ERRNO  "ENOSPC" or "EIO"
 * Unarmed (any of them missing), every call goes through untouched. It
 * writes nothing, so the program's output stays its own. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

enum { kPwrite, kPread, kFdatasync, kCalls };
static const char* const kCallNames[kCalls] = {"pwrite", "pread", "fdatasync"};
static long gCount[kCalls];

/* Whether this call should fail; sets errno when it should. */
static int shouldFail(int call, int fd) {
  const char* file = getenv("VIREO_FAULT_FILE");
  const char* which = getenv("VIREO_FAULT_CALL");
  const char* from = getenv("VIREO_FAULT_FROM");
  const char* code = getenv("VIREO_FAULT_ERRNO");
  if (!file || !which || !from || !code || strcmp(which, kCallNames[call]) != 0) return 0;
  char link[64];
  char target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const int saved = errno;
  const ssize_t n = readlink(link, target, sizeof target - 1);
  errno = saved;
  if (n <= 0) return 0;
  target[n] = '\0';
  if (strcmp(target, file) != 0) return 0;
  const long number = __atomic_add_fetch(&gCount[call], 1, __ATOMIC_SEQ_CST);
  if (number < atol(from)) return 0;
  errno = strcmp(code, "ENOSPC") == 0 ? ENOSPC : EIO;
  return 1;
}

static void* next(const char* name) { return dlsym(RTLD_NEXT, name); }

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  if (shouldFail(kPwrite, fd)) return -1;
  ssize_t (*real)(int, const void*, size_t, off_t) = next("pwrite");
  return real(fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off_t offset) {
  if (shouldFail(kPwrite, fd)) return -1;
  ssize_t (*real)(int, const void*, size_t, off_t) = next("pwrite64");
  return real(fd, buf, count, offset);
}

ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
  if (shouldFail(kPread, fd)) return -1;
  ssize_t (*real)(int, void*, size_t, off_t) = next("pread");
  return real(fd, buf, count, offset);
}

ssize_t pread64(int fd, void* buf, size_t count, off_t offset) {
  if (shouldFail(kPread, fd)) return -1;
  ssize_t (*real)(int, void*, size_t, off_t) = next("pread64");
  return real(fd, buf, count, offset);
}

int fdatasync(int fd) {
  if (shouldFail(kFdatasync, fd)) return -1;
  int (*real)(int) = next("fdatasync");
  return real(fd);
}
