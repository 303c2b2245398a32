/*
 * Finds the home folder, from $HOME first and the account database second, and uses it to turn
 * user-written paths into absolute ones.
 */
#include "common/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace vireo {

std::optional<std::string> accountHomeFolder() {
  // The reentrant lookup: other threads may look up accounts too.
  std::vector<char> text(16 * 1024);
  passwd entry{};
  passwd* found = nullptr;
  int error;
  // ERANGE means the buffer was too small; it doubles up to 1 MiB, after which the lookup counts
  // as failed.
  while ((error = getpwuid_r(getuid(), &entry, text.data(), text.size(), &found)) == ERANGE &&
         text.size() < 1024 * 1024) {
    text.resize(text.size() * 2);
  }
  if (error != 0 || !found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
  // pw_dir points into `text`, so it is copied out before the buffer goes.
  return std::string(found->pw_dir);
}

std::string expandTilde(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  if (path.size() > 1 && path[1] != '/') return path;  // "~user" is left alone
  std::string home;
  if (const char* env = std::getenv("HOME"); env && *env) {
    home = env;
  } else if (auto account = accountHomeFolder()) {
    home = *account;
  } else {
    return path;
  }
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return home + path.substr(1);
}

std::filesystem::path fileLocation(const std::string& path) {
  std::filesystem::path p(expandTilde(path));
  if (p.is_relative()) p = std::filesystem::current_path() / p;
  // Resolves "." and ".." by text alone, without following symbolic links.
  return p.lexically_normal();
}

}  // namespace vireo
