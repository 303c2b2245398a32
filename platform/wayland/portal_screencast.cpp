/*
 * Drives one screen-cast session with the desktop portal over sd-bus, from connecting to closing.
 * After connect(), start() sends its portal requests in order, and the answer to each arrives as a
 * Response signal that onResponse copies into a Waiter on start()'s stack. Signals are dispatched
 * only inside sd_bus_process, which waitFor runs while start() waits and poll() runs afterwards,
 * so callbacks need no locking on the owning thread. The session handle in session_ ties the steps
 * together: start() sets it, openPipeWireRemote() sends it, and close() or any sign of the
 * session's end clears it. The first cause of an end stays in endReason_.
 */
#include "platform/wayland/portal_screencast.h"

#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <utility>

#include "platform/clock.h"
#include "platform/wayland/window_source.h"

namespace vireo {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
// Five seconds, in microseconds. It limits only the bus round trip: a portal method returns a
// request handle, and the real answer is awaited separately in waitFor.
constexpr uint64_t kCallTimeoutUsec = 5'000'000;
// The portal answers CreateSession and SelectSources at once; Start waits for
// the user, who may take a while, and a stop cuts that wait short.
constexpr double kQuickAnswerSeconds = 10;
constexpr double kDialogSeconds = 600;
// Shorter than the portal's limit, as restoreData() simply returns nothing when the lookup fails.
constexpr uint64_t kStoreTimeoutUsec = 2'000'000;
constexpr const char* kPermissionStore = "org.freedesktop.impl.portal.PermissionStore";
constexpr const char* kPermissionStorePath = "/org/freedesktop/impl/portal/PermissionStore";
constexpr const char* kScreenCastTable = "screencast";
// Sent as persist_mode with SelectSources; asking for persistence is what lets the portal return a
// restore_token with Start's results.
constexpr uint32_t kPersistUntilRevoked = 2;

// Holds one message reference and drops it on every return path. sd-bus fills `m` through its
// address, so use one object per message; a copy would drop the same reference twice.
struct BusMessage {
  sd_bus_message* m = nullptr;
  ~BusMessage() { sd_bus_message_unref(m); }
};
// Starts as the null error, the state sd-bus expects of an error it is to fill, and frees whatever
// text was put there.
struct BusError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&e); }
};

// `r` is a negative errno, as sd-bus returns it. The peer's own message is preferred because it
// says more than the errno text.
std::string errorText(int r, const sd_bus_error* error) {
  if (error && sd_bus_error_is_set(error) && error->message) return error->message;
  return std::strerror(-r);
}

// Appends one "{sv}" entry.
template <typename T>
int appendEntry(sd_bus_message* m, const char* key, const char* type, T value) {
  // Each step runs only while `r` is not negative, so the first failure is returned and later
  // steps are skipped. The message may then have a container still open and must be dropped, not
  // sent.
  int r = sd_bus_message_open_container(m, 'e', "sv");
  if (r >= 0) r = sd_bus_message_append_basic(m, 's', key);
  if (r >= 0) r = sd_bus_message_open_container(m, 'v', type);
  // sd_bus_message_append_basic takes strings as the pointer itself and other types by address:
  // "s" with c_str() passes the pointer, "u" with a uint32_t passes &value. T must have exactly
  // the width sd-bus reads for `type`, since nothing checks it here.
  if constexpr (std::is_pointer_v<T>) {
    if (r >= 0) r = sd_bus_message_append_basic(m, type[0], value);
  } else {
    if (r >= 0) r = sd_bus_message_append_basic(m, type[0], &value);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// Reads a "(ii)" variant's value; the message stands inside the variant.
std::optional<std::pair<int, int>> readPair(sd_bus_message* m) {
  int32_t a = 0, b = 0;
  if (sd_bus_message_read(m, "(ii)", &a, &b) < 0) return std::nullopt;
  return std::make_pair(int(a), int(b));
}

// Parses the streams entry "a(ua{sv})" of Start's results.
std::vector<PortalStream> readStreams(sd_bus_message* m) {
  std::vector<PortalStream> streams;
  if (sd_bus_message_enter_container(m, 'a', "(ua{sv})") < 0) return streams;
  // Entering returns 0 at the end of the array and a negative value on a mismatch; both end the
  // loop, and the streams read so far are kept.
  while (sd_bus_message_enter_container(m, 'r', "ua{sv}") > 0) {
    PortalStream stream;
    uint32_t node = 0;
    sd_bus_message_read(m, "u", &node);
    stream.nodeId = node;
    if (sd_bus_message_enter_container(m, 'a', "{sv}") >= 0) {
      while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* key = nullptr;
        sd_bus_message_read(m, "s", &key);
        const std::string name = key ? key : "";
        // The type is tested by entering the variant. If it holds something other than "(ii)",
        // entering fails without moving the read position, and the else branch can still skip the
        // whole variant.
        if ((name == "position" || name == "size") && sd_bus_message_enter_container(m, 'v', "(ii)") > 0) {
          auto pair = readPair(m);
          (name == "position" ? stream.position : stream.size) = pair;
          sd_bus_message_exit_container(m);
        } else {
          // Unknown entries must be consumed too: a dict entry can't be left before its end, and
          // the loop would lose its place.
          sd_bus_message_skip(m, "v");
        }
        sd_bus_message_exit_container(m);
      }
      sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    streams.push_back(stream);
  }
  sd_bus_message_exit_container(m);
  return streams;
}

}  // namespace

// One outstanding portal request: the Response signal on its object path.
struct PortalScreenCast::Waiter {
  bool answered = false;
  // Only 0 means success, so the preset value can't pass for a granted request.
  uint32_t response = 2;
  std::string sessionHandle;
  std::vector<PortalStream> streams;
  std::optional<std::string> restoreToken;
  // The match behind this slot calls back with a pointer to this Waiter. Dropping the slot in the
  // destructor ends the match, so the bus can't write to a Waiter that is gone; for the same
  // reason a Waiter must stay at its address while subscribed.
  sd_bus_slot* slot = nullptr;
  ~Waiter() { sd_bus_slot_unref(slot); }
};

PortalScreenCast::PortalScreenCast(int wakeFd) : wakeFd_(wakeFd) {}

PortalScreenCast::~PortalScreenCast() {
  // Comes first because it sends a call over the bus. The slots go next, and the connection is
  // flushed and released last.
  close();
  sd_bus_slot_unref(closedSlot_);
  sd_bus_slot_unref(ownerSlot_);
  if (bus_) sd_bus_flush_close_unref(bus_);
}

std::optional<std::string> PortalScreenCast::connect() {
  int r = sd_bus_open_user(&bus_);
  if (r < 0) {
    bus_ = nullptr;
    return "can't connect to the session bus: " + std::string(std::strerror(-r));
  }
  // Covers the calls below that take no timeout of their own, such as the property reads.
  sd_bus_set_method_call_timeout(bus_, kCallTimeoutUsec);
  const char* unique = nullptr;
  r = sd_bus_get_unique_name(bus_, &unique);
  if (r < 0 || !unique) return "can't connect to the session bus: " + std::string(std::strerror(-r));
  // Request paths spell the caller's unique name without ':' and with '_' for '.'.
  sender_ = unique + 1;
  // For example, ":1.42" becomes "1_42", so the request paths start with
  // /org/freedesktop/portal/desktop/request/1_42/.
  std::replace(sender_.begin(), sender_.end(), '.', '_');

  BusError error;
  r = sd_bus_get_property_trivial(bus_, kPortalName, kPortalPath, kScreenCast, "version", &error.e, 'u', &version_);
  if (r < 0) return "the desktop offers no ScreenCast portal: " + errorText(r, &error.e);
  if (version_ < kMinimumVersion) {
    return "the desktop's ScreenCast portal is version " + std::to_string(version_) + "; version " +
           std::to_string(kMinimumVersion) + " or later is needed";
  }
  BusError modesError;
  r = sd_bus_get_property_trivial(bus_, kPortalName, kPortalPath, kScreenCast, "AvailableCursorModes", &modesError.e,
                                  'u', &cursorModes_);
  // Not fatal, unlike a missing version: 0 stands for "unknown" and is left to the caller to
  // interpret.
  if (r < 0) cursorModes_ = 0;
  BusError typesError;
  r = sd_bus_get_property_trivial(bus_, kPortalName, kPortalPath, kScreenCast, "AvailableSourceTypes", &typesError.e,
                                  'u', &sourceTypes_);
  if (r < 0) sourceTypes_ = 0;

  // The end of the portal itself ends every session it holds.
  r = sd_bus_match_signal(bus_, &ownerSlot_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "NameOwnerChanged", &PortalScreenCast::onNameOwnerChanged, this);
  if (r < 0) return "can't watch the portal on the session bus: " + std::string(std::strerror(-r));
  return std::nullopt;
}

int PortalScreenCast::busFd() const { return bus_ ? sd_bus_get_fd(bus_) : -1; }

// Process 1234 gets "vireo1234_1", then "vireo1234_2". The token becomes the last element of an
// object path, where only letters, digits and underscores are allowed, and the counter keeps an
// object's requests on separate paths.
std::string PortalScreenCast::newToken() { return "vireo" + std::to_string(getpid()) + "_" + std::to_string(++tokenCounter_); }

// Must match the path the portal derives from the sender and handle_token, because start()
// subscribes to it before the portal has replied.
std::string PortalScreenCast::requestPath(const std::string& token) const {
  return "/org/freedesktop/portal/desktop/request/" + sender_ + "/" + token;
}

int PortalScreenCast::onResponse(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* waiter = static_cast<Waiter*>(userdata);
  uint32_t response = 2;
  if (sd_bus_message_read(m, "u", &response) < 0) return 0;
  // Set before the results are parsed, so a malformed dictionary still ends the wait. start() then
  // finds an empty session handle or no streams and reports a failure.
  waiter->answered = true;
  waiter->response = response;
  if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return 0;
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    sd_bus_message_read(m, "s", &key);
    const std::string name = key ? key : "";
    // The session handle is accepted as a string or as an object path. If the variant isn't "s",
    // entering it fails without moving, and the next branch tries "o".
    if ((name == "session_handle" || name == "restore_token") && sd_bus_message_enter_container(m, 'v', "s") > 0) {
      const char* value = nullptr;
      sd_bus_message_read(m, "s", &value);
      if (name == "session_handle") {
        waiter->sessionHandle = value ? value : "";
      } else if (value && *value) {
        // An empty token is treated as none, so the optional stays unset.
        waiter->restoreToken = value;
      }
      sd_bus_message_exit_container(m);
    } else if (name == "session_handle" && sd_bus_message_enter_container(m, 'v', "o") > 0) {
      const char* value = nullptr;
      sd_bus_message_read(m, "o", &value);
      waiter->sessionHandle = value ? value : "";
      sd_bus_message_exit_container(m);
    } else if (name == "streams" && sd_bus_message_enter_container(m, 'v', "a(ua{sv})") > 0) {
      waiter->streams = readStreams(m);
      sd_bus_message_exit_container(m);
    } else {
      sd_bus_message_skip(m, "v");
    }
    sd_bus_message_exit_container(m);
  }
  return 0;
}

int PortalScreenCast::onClosed(sd_bus_message*, void* userdata, sd_bus_error*) {
  auto* self = static_cast<PortalScreenCast*>(userdata);
  // Only the first cause is recorded; a later signal must not replace the reason the caller will
  // show.
  if (!self->ended_) self->endReason_ = "the desktop closed the screen-cast session";
  self->ended_ = true;
  self->session_.clear();  // nothing left to close
  return 0;
}

int PortalScreenCast::onNameOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<PortalScreenCast*>(userdata);
  const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0) return 0;
  // The match covers owner changes of every name on the bus, so other names are filtered out here.
  // An empty new owner means that nobody holds the name any more.
  if (name && std::strcmp(name, kPortalName) == 0 && (!newOwner || !*newOwner)) {
    if (!self->ended_) self->endReason_ = "the desktop's screen-cast portal went away";
    self->ended_ = true;
    self->session_.clear();
  }
  return 0;
}

// Blocks until the waiter is answered, a stop is requested, the session or bus ends, or `seconds`
// have passed. An answer is checked before the other conditions, so one that arrives together with
// a stop still counts.
PortalScreenCast::Wait PortalScreenCast::waitFor(const Waiter& waiter, double seconds, const std::atomic<bool>& stopRequested) {
  const double deadline = hostTimeNow() + seconds;
  for (;;) {
    int r = 0;
    // Must run before poll(): an earlier blocking call may have read signals into sd-bus's own
    // queue, and the socket would not become readable for those again.
    while ((r = sd_bus_process(bus_, nullptr)) > 0) {
      if (waiter.answered) return Wait::answered;
    }
    if (r < 0) return Wait::broken;
    if (waiter.answered) return Wait::answered;
    if (ended_) return Wait::broken;
    if (stopRequested) return Wait::woken;
    const double left = deadline - hostTimeNow();
    if (left <= 0) return Wait::timedOut;
    pollfd fds[2] = {{sd_bus_get_fd(bus_), short(sd_bus_get_events(bus_)), 0}, {wakeFd_, POLLIN, 0}};
    // Rounded up, since with 0.4 ms left truncation would give 0 and the loop would spin until the
    // deadline.
    int timeoutMs = int(std::ceil(left * 1000));
    uint64_t busTimeout = 0;
    // sd-bus gives an absolute CLOCK_MONOTONIC time in microseconds, with UINT64_MAX for none. A
    // time 1500 µs ahead becomes (1500 + 999) / 1000 = 2 ms, and one already past becomes 0, so
    // sd_bus_process runs again at once.
    if (sd_bus_get_timeout(bus_, &busTimeout) > 0 && busTimeout != UINT64_MAX) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      const uint64_t nowUsec = uint64_t(now.tv_sec) * 1000000 + uint64_t(now.tv_nsec) / 1000;
      const int busMs = busTimeout > nowUsec ? int((busTimeout - nowUsec + 999) / 1000) : 0;
      timeoutMs = std::min(timeoutMs, busMs);
    }
    // An interrupted poll is no failure; the loop goes round and recomputes the time left.
    if (::poll(fds, 2, timeoutMs) < 0 && errno != EINTR) return Wait::broken;
    if (fds[1].revents & POLLIN) {
      uint64_t count = 0;
      // Reading resets the eventfd; otherwise every later poll would return at once. The count is
      // ignored, as stopRequested alone decides. Whoever wakes this must set the flag before
      // writing to the descriptor, or the wake is used up while the flag still reads false and the
      // wait goes on.
      [[maybe_unused]] auto n = read(wakeFd_, &count, sizeof count);
    }
  }
}

// Blocks for the reply only. Signals that arrive meanwhile are queued, and their callbacks run at
// the next sd_bus_process. `error` is written only on failure, and the caller releases `reply`.
bool PortalScreenCast::call(const char* method, sd_bus_message* message, sd_bus_message** reply, std::string& error) {
  BusError busError;
  const int r = sd_bus_call(bus_, message, kCallTimeoutUsec, &busError.e, reply);
  if (r < 0) {
    error = std::string(method) + " failed: " + errorText(r, &busError.e);
    return false;
  }
  return true;
}

// Each request must be granted before the next is sent, as the later ones name the session created
// by the first. The answers alone may take up to 10 + 10 + 600 seconds. A failure after
// CreateSession leaves session_ set, so close() or the destructor still ends the session.
PortalResult PortalScreenCast::start(const PortalRequest& request, const std::atomic<bool>& stopRequested) {
  PortalResult result;
  // The default for whatever goes wrong inside `ask`, which otherwise sets only the message; a
  // stop is the one case there that changes the outcome.
  result.outcome = PortalOutcome::unavailable;
  // Sends one request and waits for its Response. True means only that an answer came, so callers
  // must still check waiter.response. `fill` appends the arguments and has to pass on the given
  // token as handle_token, or the answer arrives on another path.
  auto ask = [&](const char* method, auto fill, Waiter& waiter, double seconds) -> bool {
    const std::string token = newToken();
    const std::string path = requestPath(token);
    // Listening before the call: the answer may come before the call returns.
    int r = sd_bus_match_signal(bus_, &waiter.slot, nullptr, path.c_str(), "org.freedesktop.portal.Request",
                                "Response", &PortalScreenCast::onResponse, &waiter);
    BusMessage m;
    if (r >= 0) r = sd_bus_message_new_method_call(bus_, &m.m, kPortalName, kPortalPath, kScreenCast, method);
    if (r >= 0) r = fill(m.m, token);
    if (r < 0) {
      result.message = std::string("can't build the ") + method + " call: " + std::strerror(-r);
      return false;
    }
    BusMessage reply;
    if (!call(method, m.m, &reply.m, result.message)) return false;
    const char* handle = nullptr;
    // Normally the handle equals the predicted path and the first subscription stands.
    if (sd_bus_message_read(reply.m, "o", &handle) >= 0 && handle && path != handle && !waiter.answered) {
      // Portals before version 0.9 choose the path themselves.
      sd_bus_slot_unref(waiter.slot);
      waiter.slot = nullptr;
      sd_bus_match_signal(bus_, &waiter.slot, nullptr, handle, "org.freedesktop.portal.Request", "Response",
                          &PortalScreenCast::onResponse, &waiter);
    }
    switch (waitFor(waiter, seconds, stopRequested)) {
      case Wait::answered:
        return true;
      case Wait::woken:
        result.outcome = PortalOutcome::stopped;
        result.message = request.sourceType == kPortalSourceWindow
                             ? "stopped while the desktop was asked for the window"
                             : "stopped while the desktop was asked for the screen";
        return false;
      case Wait::timedOut:
        result.message = std::string("the ScreenCast portal did not answer ") + method;
        return false;
      case Wait::broken:
        result.message = endReason_.empty() ? "the session bus connection was lost" : endReason_;
        return false;
    }
    return false;
  };

  Waiter created;
  const std::string sessionToken = newToken();
  if (!ask("CreateSession",
           [&](sd_bus_message* m, const std::string& token) {
             int r = sd_bus_message_open_container(m, 'a', "{sv}");
             if (r >= 0) r = appendEntry(m, "handle_token", "s", token.c_str());
             if (r >= 0) r = appendEntry(m, "session_handle_token", "s", sessionToken.c_str());
             if (r >= 0) r = sd_bus_message_close_container(m);
             return r;
           },
           created, kQuickAnswerSeconds)) {
    return result;
  }
  // A success without a handle is refused too, since the next two calls and close() need it.
  if (created.response != 0 || created.sessionHandle.empty()) {
    result.outcome = PortalOutcome::failed;
    result.message = "the ScreenCast portal refused to create a session (response " +
                     std::to_string(created.response) + ")";
    return result;
  }
  session_ = created.sessionHandle;
  // Watched from here on, so a session closed while the user is still choosing sets ended_ and
  // makes waitFor give up instead of running to its deadline.
  sd_bus_match_signal(bus_, &closedSlot_, nullptr, session_.c_str(), "org.freedesktop.portal.Session", "Closed",
                      &PortalScreenCast::onClosed, this);

  Waiter selected;
  if (!ask("SelectSources",
           [&](sd_bus_message* m, const std::string& token) {
             int r = sd_bus_message_append(m, "o", session_.c_str());
             if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
             if (r >= 0) r = appendEntry(m, "handle_token", "s", token.c_str());
             if (r >= 0) r = appendEntry(m, "types", "u", request.sourceType);
             // An int and not a bool, because sd-bus reads a "b" argument through an int pointer.
             // Zero asks for a single source.
             int multiple = 0;
             if (r >= 0) r = appendEntry(m, "multiple", "b", multiple);
             if (r >= 0) r = appendEntry(m, "cursor_mode", "u", request.cursorMode);
             if (r >= 0) r = appendEntry(m, "persist_mode", "u", kPersistUntilRevoked);
             if (r >= 0 && request.restoreToken) {
               r = appendEntry(m, "restore_token", "s", request.restoreToken->c_str());
             }
             if (r >= 0) r = sd_bus_message_close_container(m);
             return r;
           },
           selected, kQuickAnswerSeconds)) {
    return result;
  }
  if (selected.response != 0) {
    // Response 1 is the portal's code for a cancel by the user; other nonzero codes count as
    // failures.
    result.outcome = selected.response == 1 ? PortalOutcome::cancelled : PortalOutcome::failed;
    result.message = "the ScreenCast portal refused the source selection (response " +
                     std::to_string(selected.response) + ")";
    return result;
  }

  Waiter started;
  if (!ask("Start",
           [&](sd_bus_message* m, const std::string& token) {
             int r = sd_bus_message_append(m, "os", session_.c_str(), "");
             if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
             if (r >= 0) r = appendEntry(m, "handle_token", "s", token.c_str());
             if (r >= 0) r = sd_bus_message_close_container(m);
             return r;
           },
           started, kDialogSeconds)) {
    return result;
  }
  if (started.response == 1) {
    result.outcome = PortalOutcome::cancelled;
    result.message = "the screen-sharing request was cancelled in the desktop's dialog";
    // A token that had been restored would have skipped the dialog.
    result.tokenRejected = request.restoreToken.has_value();
    return result;
  }
  if (started.response != 0) {
    result.outcome = PortalOutcome::failed;
    result.message = "the ScreenCast portal failed to start (response " + std::to_string(started.response) + ")";
    return result;
  }
  if (started.streams.empty()) {
    result.outcome = PortalOutcome::failed;
    result.message = "the ScreenCast portal started no stream";
    return result;
  }
  result.outcome = PortalOutcome::started;
  result.streams = std::move(started.streams);
  // Restore tokens are good for one use, so this one replaces the token sent with the request.
  result.restoreToken = std::move(started.restoreToken);
  return result;
}

// Needs the session of a successful start().
int PortalScreenCast::openPipeWireRemote(std::string& error) {
  BusMessage m;
  int r = sd_bus_message_new_method_call(bus_, &m.m, kPortalName, kPortalPath, kScreenCast, "OpenPipeWireRemote");
  if (r >= 0) r = sd_bus_message_append(m.m, "o", session_.c_str());
  // The options dictionary is part of the method's signature, so it is sent even when empty.
  if (r >= 0) r = sd_bus_message_open_container(m.m, 'a', "{sv}");
  if (r >= 0) r = sd_bus_message_close_container(m.m);
  if (r < 0) {
    error = "can't build the OpenPipeWireRemote call: " + std::string(std::strerror(-r));
    return -1;
  }
  BusMessage reply;
  if (!call("OpenPipeWireRemote", m.m, &reply.m, error)) return -1;
  int fd = -1;
  if (sd_bus_message_read(reply.m, "h", &fd) < 0 || fd < 0) {
    error = "the ScreenCast portal gave no PipeWire connection";
    return -1;
  }
  // The reply owns its descriptor.
  const int owned = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  // fcntl's -1 doubles as this method's failure value. The copy is close-on-exec and numbered 3 or
  // higher, which keeps it off the standard streams.
  if (owned < 0) error = "can't keep the PipeWire connection: " + std::string(std::strerror(errno));
  return owned;
}

// Needs a connected bus but no session. An entry of another shape yields nothing, just like a
// missing one.
std::optional<PortalRestoreData> PortalScreenCast::restoreData(const std::string& token) {
  if (!bus_ || token.empty()) return std::nullopt;
  BusMessage m;
  int r = sd_bus_message_new_method_call(bus_, &m.m, kPermissionStore, kPermissionStorePath, kPermissionStore,
                                         "Lookup");
  if (r >= 0) r = sd_bus_message_append(m.m, "ss", kScreenCastTable, token.c_str());
  if (r < 0) return std::nullopt;
  BusError error;
  BusMessage reply;
  if (sd_bus_call(bus_, m.m, kStoreTimeoutUsec, &error.e, &reply.m) < 0) return std::nullopt;
  // (a{sas}v): the apps' permissions, then the data, (suv) for screen casts.
  if (sd_bus_message_skip(reply.m, "a{sas}") < 0) return std::nullopt;
  if (sd_bus_message_enter_container(reply.m, 'v', "(suv)") <= 0) return std::nullopt;
  if (sd_bus_message_enter_container(reply.m, 'r', "suv") <= 0) return std::nullopt;
  const char* vendor = nullptr;
  uint32_t version = 0;
  if (sd_bus_message_read(reply.m, "su", &vendor, &version) < 0) return std::nullopt;
  PortalRestoreData data;
  data.vendor = vendor ? vendor : "";
  // If the payload isn't a dictionary, the vendor is still returned, with no strings.
  if (sd_bus_message_enter_container(reply.m, 'v', "a{sv}") > 0 &&
      sd_bus_message_enter_container(reply.m, 'a', "{sv}") > 0) {
    while (sd_bus_message_enter_container(reply.m, 'e', "sv") > 0) {
      const char* key = nullptr;
      sd_bus_message_read(reply.m, "s", &key);
      if (key && sd_bus_message_enter_container(reply.m, 'v', "s") > 0) {
        const char* value = nullptr;
        sd_bus_message_read(reply.m, "s", &value);
        // `key` and `value` point into the reply, so they are copied into strings that outlive it.
        data.strings.emplace_back(key, value ? value : "");
        sd_bus_message_exit_container(reply.m);
      } else {
        // Reached for values that aren't strings; they are dropped, but must be read past to reach
        // the next entry.
        sd_bus_message_skip(reply.m, "v");
      }
      sd_bus_message_exit_container(reply.m);
    }
  }
  return data;
}

bool PortalScreenCast::poll() {
  // Without a connection there is nothing to watch, which counts as ended.
  if (!bus_) return true;
  int r = 0;
  // The body is empty because the work happens in the callbacks: onClosed and onNameOwnerChanged
  // set ended_ while the queue is drained.
  while ((r = sd_bus_process(bus_, nullptr)) > 0) {
  }
  if (r < 0 && !ended_) {
    ended_ = true;
    endReason_ = "the session bus connection was lost";
    // Keeps close() from calling over a connection that is lost.
    session_.clear();
  }
  return ended_;
}

void PortalScreenCast::close() {
  if (!bus_ || session_.empty()) return;
  // Emptied before the call, so the session counts as closed whatever the call returns, and a
  // second close() does nothing.
  const std::string session = std::exchange(session_, std::string());
  BusMessage m;
  if (sd_bus_message_new_method_call(bus_, &m.m, kPortalName, session.c_str(), "org.freedesktop.portal.Session",
                                     "Close") < 0) {
    return;
  }
  BusError error;
  BusMessage reply;
  // Bounded by the call timeout; a portal that is gone has nothing to close.
  sd_bus_call(bus_, m.m, 2'000'000, &error.e, &reply.m);
}

}  // namespace vireo
