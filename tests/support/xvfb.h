// A private Xvfb server for one test: started on a free display number,
// stopped when the object goes away.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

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
