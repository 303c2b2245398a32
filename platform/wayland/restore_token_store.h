// The ScreenCast portal's restore tokens, one per display, kept in a JSON
// object that maps the display id (decimal text) to the token. A token works
// once: every accepted start hands out the next one, which replaces it.
//
// Threads: one user at a time (the capture stream's control thread).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vireo {

class RestoreTokenStore {
 public:
  // `$XDG_STATE_HOME/vireo/screencast.json`, or `~/.local/state/vireo/...`.
  static std::filesystem::path defaultPath();

  explicit RestoreTokenStore(std::filesystem::path path) : path_(std::move(path)) {}

  const std::filesystem::path& path() const { return path_; }
  // Nothing when no token is kept for the display or the file is unreadable.
  std::optional<std::string> token(uint32_t displayId) const;
  // Stores the display's token, keeping the others; writes the file atomically.
  // The error text when it could not be written.
  std::optional<std::string> store(uint32_t displayId, const std::string& token);
  // Forgets the display's token (the portal did not take it); the file goes
  // with the last token.
  std::optional<std::string> forget(uint32_t displayId);
  // Removes the whole file (the desktop restored something else than asked).
  void removeFile();

 private:
  std::optional<std::string> write(uint32_t displayId, const std::optional<std::string>& token);

  std::filesystem::path path_;
};

}  // namespace vireo
