// A private Xvfb server for one test: started on a free display number,
// stopped when the object goes away.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>

// Xlib's own declaration; its header stays out of the tests' headers (its
// macros clash with theirs).
typedef struct _XDisplay Display;

namespace vireo::test {

class XvfbServer {
 public:
  explicit XvfbServer(int width = 1280, int height = 800);
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // ":N"
  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }
  // The environment for a child that should use this server.
  std::map<std::string, std::string> env() const { return {{"DISPLAY", display_}}; }
  // Polls the server on a connection of its own until `ready` holds (a
  // window manager took over, a window was placed); false after 10 s.
  bool waitFor(const std::function<bool(Display*)>& ready) const;

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// A fresh folder under the system's temporary folder, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace vireo::test
