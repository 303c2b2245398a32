// A session with the desktop's ScreenCast portal
// (org.freedesktop.portal.ScreenCast on the session bus) over sd-bus: it asks
// for one monitor or one window, waits for the user's answer in the desktop's dialog (or a
// restore token that skips it), and hands out the PipeWire node and a
// connection to PipeWire. Afterwards it watches for the session's end.
//
// Threads: one thread owns the object (the stream's control thread). Every
// bus call is bounded; waits for the portal's answers can be cut short
// through the wake descriptor given to the constructor.
#pragma once

#include <systemd/sd-bus.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vireo {

struct PortalStream {
  uint32_t nodeId = 0;
  std::optional<std::pair<int, int>> position;  // compositor coordinates, when the portal says
  std::optional<std::pair<int, int>> size;
};

// What the portal keeps with a restore token in the desktop's permission
// store: the backend that wrote it ("wlroots", "GNOME", ...) and the string
// entries of its data.
struct PortalRestoreData {
  std::string vendor;
  std::vector<std::pair<std::string, std::string>> strings;
};

struct PortalRequest {
  uint32_t sourceType = 1;  // one `types` bit: a monitor (1) or a window (2)
  uint32_t cursorMode = 1;  // one `cursor_mode` bit the portal offers (hidden by default)
  std::optional<std::string> restoreToken;
};

enum class PortalOutcome {
  started,
  cancelled,    // the user cancelled the dialog
  failed,       // the portal answered with an error
  stopped,      // the wait was cut short (a stop)
  unavailable,  // no bus, no portal, too old a portal, a call that timed out
};

struct PortalResult {
  PortalOutcome outcome = PortalOutcome::failed;
  std::string message;  // why, for everything but `started`
  std::vector<PortalStream> streams;
  std::optional<std::string> restoreToken;  // the next one, when the portal gave one
  // Whether `restoreToken` of the request was refused (the dialog showed or the
  // portal said so); unknown for portals that do not tell.
  bool tokenRejected = false;
};

class PortalScreenCast {
 public:
  static constexpr uint32_t kMinimumVersion = 4;

  // `wakeFd` (an eventfd, owned by the caller) cuts waits short when readable.
  explicit PortalScreenCast(int wakeFd);
  ~PortalScreenCast();
  PortalScreenCast(const PortalScreenCast&) = delete;
  PortalScreenCast& operator=(const PortalScreenCast&) = delete;

  // Connects to the session bus and reads the portal's version, cursor
  // modes and source types. The error text when there is no usable portal.
  std::optional<std::string> connect();
  uint32_t version() const { return version_; }
  uint32_t availableCursorModes() const { return cursorModes_; }
  // The `types` bits SelectSources takes (1 monitor, 2 window); 0 when unknown.
  uint32_t availableSourceTypes() const { return sourceTypes_; }

  // CreateSession, SelectSources, Start. `stopRequested` is read after each wake.
  PortalResult start(const PortalRequest& request, const std::atomic<bool>& stopRequested);
  // A descriptor of a PipeWire connection for the started session (the caller
  // owns it), or -1 with `error` set.
  int openPipeWireRemote(std::string& error);

  // The data kept with `token` (bounded; nothing when the permission store
  // has no such entry or cannot be asked).
  std::optional<PortalRestoreData> restoreData(const std::string& token);

  // After start: handles what the bus delivered, without blocking. True once
  // the session has ended (closed by the portal, the portal gone, the bus gone).
  bool poll();
  int busFd() const;
  std::string endReason() const { return endReason_; }

  // Closes the portal session (a dialog still open goes away). Bounded; safe twice.
  void close();

 private:
  struct Waiter;
  enum class Wait { answered, timedOut, woken, broken };
  Wait waitFor(const Waiter& waiter, double seconds, const std::atomic<bool>& stopRequested);
  std::string requestPath(const std::string& token) const;
  std::string newToken();
  bool call(const char* method, sd_bus_message* message, sd_bus_message** reply, std::string& error);
  static int onResponse(sd_bus_message* message, void* userdata, sd_bus_error* error);
  static int onClosed(sd_bus_message* message, void* userdata, sd_bus_error* error);
  static int onNameOwnerChanged(sd_bus_message* message, void* userdata, sd_bus_error* error);

  int wakeFd_;
  sd_bus* bus_ = nullptr;
  uint32_t version_ = 0;
  uint32_t cursorModes_ = 0;
  uint32_t sourceTypes_ = 0;
  std::string sender_;  // our unique name, as request paths spell it
  std::string session_;
  unsigned tokenCounter_ = 0;
  sd_bus_slot* closedSlot_ = nullptr;
  sd_bus_slot* ownerSlot_ = nullptr;
  bool ended_ = false;
  std::string endReason_;
};

}  // namespace vireo
