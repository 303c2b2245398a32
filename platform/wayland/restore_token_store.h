// The ScreenCast portal's restore tokens, one per display and one for the
// window chosen last, kept in a JSON object that maps a key (a display's id
// as decimal text, or "window") to the token. A token works
// once: every accepted start hands out the next one, which replaces it.
// A token lets a later start skip the desktop's dialog, so the file and the
// folders made for it are the user's alone from their first byte.
//
// Threads: one user per object (the capture stream's control thread). Other
// objects and other vireo processes may change the same file at once: each
// change holds an advisory lock on a lock file beside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vireo {

class RestoreTokenStore {
 public:
  // A token is a few dozen bytes: a file larger than this is not read.
  static constexpr std::uintmax_t kMaxFileBytes = 64 * 1024;
  // How long a change waits for another process's change to end.
  static constexpr double kLockWaitSeconds = 2.0;

  // `$XDG_STATE_HOME/vireo/screencast.json`, else `~/.local/state/vireo/...`
  // under `$HOME` or the account's home folder in the password database;
  // empty when there is none (no token is kept then).
  static std::filesystem::path defaultPath();
  // The same from the two variables' values (each used only when it is an
  // absolute path) and the password database's home folder.
  static std::filesystem::path pathFrom(const char* stateHome, const char* home,
                                        const std::optional<std::string>& accountHome);

  // An empty path keeps nothing: no token is found and storing fails.
  explicit RestoreTokenStore(std::filesystem::path path) : path_(std::move(path)) {}

  // The key of a display's token; a window's is kWindowKey, apart from every display's.
  static std::string displayKey(uint32_t displayId);
  static constexpr const char* kWindowKey = "window";

  const std::filesystem::path& path() const { return path_; }
  // Nothing when no token is kept under the key or the file is unreadable.
  std::optional<std::string> token(const std::string& key) const;
  std::optional<std::string> token(uint32_t displayId) const { return token(displayKey(displayId)); }
  // Stores the key's token, keeping the others; writes the file atomically.
  // The error text when it could not be written.
  std::optional<std::string> store(const std::string& key, const std::string& token);
  std::optional<std::string> store(uint32_t displayId, const std::string& token) {
    return store(displayKey(displayId), token);
  }
  // Forgets the key's token (the portal did not take it, or it led to
  // another monitor); the file goes with the last token.
  std::optional<std::string> forget(const std::string& key);
  std::optional<std::string> forget(uint32_t displayId) { return forget(displayKey(displayId)); }

 private:
  std::optional<std::string> write(const std::string& key, const std::optional<std::string>& token);

  std::filesystem::path path_;
};

}  // namespace vireo
