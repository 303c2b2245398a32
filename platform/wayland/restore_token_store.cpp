#include "platform/wayland/restore_token_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "common/diagnostic_line.h"
#include "common/paths.h"

namespace vireo {
namespace {

constexpr mode_t kPrivateFile = 0600;
constexpr mode_t kPrivateFolder = 0700;

std::string systemError(int error, const std::filesystem::path& path) {
  return std::string(std::strerror(error)) + ": " + path.string();
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// An exclusive advisory lock on `<file>.lock`, held while the object lives.
// The lock file stays: removing it could let two processes lock two files.
class ChangeLock {
 public:
  explicit ChangeLock(const std::filesystem::path& file)
      : path_(file.string() + ".lock"), fd_(::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kPrivateFile)) {
    if (fd_.get() < 0) {
      error_ = systemError(errno, path_);
      return;
    }
    // Bounded: a process stopped while holding the lock costs a token, not the start.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration<double>(RestoreTokenStore::kLockWaitSeconds);
    while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) {
        error_ = systemError(errno, path_);
        return;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        error_ = "another process kept the lock too long: " + path_.string();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Why the lock is not held, if it is not.
  const std::optional<std::string>& error() const { return error_; }

 private:
  std::filesystem::path path_;
  FileDescriptor fd_;
  std::optional<std::string> error_;
};

// Makes the missing folders of `dir`, each for the user only; folders that
// exist are left as they are.
std::optional<std::string> makePrivateFolders(const std::filesystem::path& dir) {
  std::error_code ignored;
  if (dir.empty() || std::filesystem::is_directory(dir, ignored)) return std::nullopt;
  if (dir.has_relative_path() && dir.parent_path() != dir) {
    if (auto error = makePrivateFolders(dir.parent_path())) return error;
  }
  if (::mkdir(dir.c_str(), kPrivateFolder) != 0 && errno != EEXIST) return systemError(errno, dir);
  return std::nullopt;
}

// The stored object, or an empty one when the file is missing, damaged or
// too large: a lost token only means the dialog shows once more.
nlohmann::json readObject(const std::filesystem::path& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return nlohmann::json::object();
  std::string text;
  if (static_cast<std::uintmax_t>(info.st_size) <= RestoreTokenStore::kMaxFileBytes) {
    // One byte more than allowed tells a file that grew since the size was read.
    text.resize(RestoreTokenStore::kMaxFileBytes + 1);
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return nlohmann::json::object();
      if (n == 0) break;
      done += size_t(n);
    }
    text.resize(done);
  }
  if (static_cast<std::uintmax_t>(info.st_size) > RestoreTokenStore::kMaxFileBytes ||
      text.size() > RestoreTokenStore::kMaxFileBytes) {
    logLine("the screen-sharing tokens in " + path.string() + " are not read: the file is larger than " +
            std::to_string(RestoreTokenStore::kMaxFileBytes) + " bytes");
    return nlohmann::json::object();
  }
  auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return nlohmann::json::object();
  return parsed;
}

}  // namespace

std::filesystem::path RestoreTokenStore::pathFrom(const char* stateHome, const char* home,
                                                  const std::optional<std::string>& accountHome) {
  std::filesystem::path state;
  if (stateHome && *stateHome == '/') {
    state = stateHome;
  } else if (home && *home == '/') {
    state = std::filesystem::path(home) / ".local" / "state";
  } else if (accountHome && !accountHome->empty() && accountHome->front() == '/') {
    state = std::filesystem::path(*accountHome) / ".local" / "state";
  } else {
    // No folder of the user's own: a shared one could be made first by anyone.
    return {};
  }
  return state / "vireo" / "screencast.json";
}

std::filesystem::path RestoreTokenStore::defaultPath() {
  return pathFrom(std::getenv("XDG_STATE_HOME"), std::getenv("HOME"), accountHomeFolder());
}

std::string RestoreTokenStore::displayKey(uint32_t displayId) { return std::to_string(displayId); }

std::optional<std::string> RestoreTokenStore::token(const std::string& key) const {
  if (path_.empty()) return std::nullopt;
  // No lock: the file is only ever replaced whole.
  const nlohmann::json object = readObject(path_);
  auto it = object.find(key);
  if (it == object.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> RestoreTokenStore::store(const std::string& key, const std::string& token) {
  if (path_.empty()) {
    return "no home folder is known for this account (XDG_STATE_HOME and HOME are not set and the password "
           "database has none)";
  }
  return write(key, token);
}

std::optional<std::string> RestoreTokenStore::forget(const std::string& key) {
  if (path_.empty()) return std::nullopt;
  return write(key, std::nullopt);
}

std::optional<std::string> RestoreTokenStore::write(const std::string& key, const std::optional<std::string>& token) {
  std::error_code ignored;
  if (!token && !std::filesystem::exists(path_, ignored)) return std::nullopt;
  if (auto error = makePrivateFolders(path_.parent_path())) return error;
  // Read, change and write as one step against other processes doing the same.
  ChangeLock lock(path_);
  if (lock.error()) return lock.error();
  nlohmann::json object = readObject(path_);
  if (token) {
    object[key] = *token;
  } else {
    if (!object.contains(key)) return std::nullopt;
    object.erase(key);
    if (object.empty()) {
      // No token left: nothing stays on disk.
      std::filesystem::remove(path_, ignored);
      return std::nullopt;
    }
  }
  return writeFileAtomically(path_, object.dump(2) + "\n", kPrivateFile);
}

}  // namespace vireo
