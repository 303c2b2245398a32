#include "platform/wayland/wayland_capture_access.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/wayland/portal_screencast.h"
#include "platform/wayland/restore_token_store.h"

namespace vireo::wayland {
namespace {

// PipeWire's socket as its clients find it: $PIPEWIRE_REMOTE (default
// "pipewire-0") in $PIPEWIRE_RUNTIME_DIR, else $XDG_RUNTIME_DIR.
std::string pipewireSocket() {
  const char* remote = std::getenv("PIPEWIRE_REMOTE");
  std::string name = remote && *remote ? remote : "pipewire-0";
  if (!name.empty() && name.front() == '/') return name;
  for (const char* var : {"PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR"}) {
    if (const char* dir = std::getenv(var); dir && *dir) return std::string(dir) + "/" + name;
  }
  return {};
}

// A listening daemon takes the connection at once (the kernel queues it),
// so this does not wait on PipeWire.
bool pipewireAnswers() {
  const std::string path = pipewireSocket();
  sockaddr_un address{};
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool captureAllowed(DisplayService& displays, const std::filesystem::path& tokens) {
  const uint32_t main = displays.mainDisplayId();
  return main != 0 && RestoreTokenStore(tokens).token(main).has_value();
}

bool captureBackendAvailable() {
  // The portal's connect reads its version and refuses one below 4.
  PortalScreenCast portal(-1);
  return !portal.connect() && pipewireAnswers();
}

}  // namespace vireo::wayland
