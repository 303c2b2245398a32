#include "common/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vireo {

std::optional<std::string> writeFileAtomically(const std::filesystem::path& path,
                                               std::string_view bytes, mode_t mode) {
  std::filesystem::path temp = path;
  // Appended piece by piece: g++ 12 takes `"." + std::string&&` for an
  // overlapping copy (-Wrestrict) once inlined.
  temp.replace_filename(std::string(".").append(path.filename().string()).append(".")
                            .append(std::to_string(getpid())).append(".tmp"));
  // A file left by a crashed run with the same process id keeps its own mode
  // when opened again: it goes, and the new one is made here with `mode`.
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return std::string(std::strerror(errno));

  auto fail = [&](int error) {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::optional<std::string>(std::strerror(error));
  };
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(n < 0 ? errno : EIO);
    done += size_t(n);
  }
  // Flushed before the rename, so a crash cannot leave an empty file under
  // the final name.
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return std::string(std::strerror(error));
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return std::string(std::strerror(error));
  }
  return std::nullopt;
}

}  // namespace vireo
