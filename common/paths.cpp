#include "common/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace vireo {

std::string expandTilde(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  if (path.size() > 1 && path[1] != '/') return path;  // "~user" is left alone
  std::string home;
  if (const char* env = std::getenv("HOME"); env && *env) {
    home = env;
  } else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) {
    home = pw->pw_dir;
  } else {
    return path;
  }
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return home + path.substr(1);
}

std::filesystem::path fileLocation(const std::string& path) {
  std::filesystem::path p(expandTilde(path));
  if (p.is_relative()) p = std::filesystem::current_path() / p;
  return p.lexically_normal();
}

}  // namespace vireo
