#include "platform/wayland/restore_token_store.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/atomic_file.h"

namespace vireo {
namespace {

// The stored object, or an empty one when the file is missing or damaged: a
// lost token only means the dialog shows once more.
nlohmann::json readObject(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nlohmann::json::object();
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return nlohmann::json::object();
  return parsed;
}

}  // namespace

std::filesystem::path RestoreTokenStore::defaultPath() {
  std::filesystem::path state;
  if (const char* env = std::getenv("XDG_STATE_HOME"); env && *env == '/') {
    state = env;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    state = std::filesystem::path(home) / ".local" / "state";
  } else {
    state = std::filesystem::path("/tmp");
  }
  return state / "vireo" / "screencast.json";
}

std::optional<std::string> RestoreTokenStore::token(uint32_t displayId) const {
  const nlohmann::json object = readObject(path_);
  auto it = object.find(std::to_string(displayId));
  if (it == object.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> RestoreTokenStore::store(uint32_t displayId, const std::string& token) {
  return write(displayId, token);
}

std::optional<std::string> RestoreTokenStore::forget(uint32_t displayId) { return write(displayId, std::nullopt); }

void RestoreTokenStore::removeFile() {
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

std::optional<std::string> RestoreTokenStore::write(uint32_t displayId, const std::optional<std::string>& token) {
  nlohmann::json object = readObject(path_);
  const std::string key = std::to_string(displayId);
  if (token) {
    object[key] = *token;
  } else {
    if (!object.contains(key)) return std::nullopt;
    object.erase(key);
    if (object.empty()) {
      // No token left: nothing stays on disk.
      removeFile();
      return std::nullopt;
    }
  }
  std::error_code error;
  std::filesystem::create_directories(path_.parent_path(), error);
  if (error) return error.message() + ": " + path_.parent_path().string();
  // The tokens let any later start skip the dialog: readable by the user only.
  auto result = writeFileAtomically(path_, object.dump(2) + "\n");
  if (!result) std::filesystem::permissions(path_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                            std::filesystem::perm_options::replace, error);
  return result;
}

}  // namespace vireo
