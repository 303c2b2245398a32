/*
 * Asks GNOME's Mutter over the user's D-Bus for its display state and picks out the connector name
 * of the primary monitor. The call blocks until a reply, an error or the timeout, on a connection
 * opened for this one question. The reply is then read strictly in the order of its signature,
 * because each read moves the message's position on. A failed call and a reply without a primary
 * monitor both give nothing.
 */
#include "platform/wayland/mutter_display_config.h"

#include <systemd/sd-bus.h>

#include <memory>

namespace vireo::wayland {
namespace {

// Closes the connection as well as dropping the reference, since it is not shared with other code.
struct BusUnref {
  void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};

// The logical monitors of a GetCurrentState reply, positioned after the
// serial and the physical monitors: the primary one's first connector.
std::optional<std::string> primaryFromLogicalMonitors(sd_bus_message* reply) {
  if (sd_bus_message_enter_container(reply, 'a', "(iiduba(ssss)a{sv})") <= 0) return std::nullopt;
  std::optional<std::string> primary;
  while (sd_bus_message_enter_container(reply, 'r', "iiduba(ssss)a{sv}") > 0) {
    int32_t x = 0, y = 0;
    double scale = 0;
    uint32_t transform = 0;
    // sd-bus stores a D-Bus boolean as an int, so a bool here would be overwritten past its end.
    int isPrimary = 0;
    if (sd_bus_message_read(reply, "iidub", &x, &y, &scale, &transform, &isPrimary) < 0) return std::nullopt;
    if (sd_bus_message_enter_container(reply, 'a', "(ssss)") <= 0) return std::nullopt;
    const char *connector = nullptr, *vendor = nullptr, *product = nullptr, *serial = nullptr;
    // Reading goes on after the primary connector is found, because a container can be left only
    // once it is read to its end. The strings belong to the message, so the name is copied.
    while (sd_bus_message_read(reply, "(ssss)", &connector, &vendor, &product, &serial) > 0) {
      if (isPrimary && !primary && connector) primary = connector;
    }
    if (sd_bus_message_exit_container(reply) < 0) return std::nullopt;
    if (sd_bus_message_skip(reply, "a{sv}") < 0) return std::nullopt;
    if (sd_bus_message_exit_container(reply) < 0) return std::nullopt;
  }
  return primary;
}

}  // namespace

std::optional<std::string> mutterPrimaryConnector(std::chrono::milliseconds timeout) {
  sd_bus* raw = nullptr;
  if (sd_bus_open_user(&raw) < 0) return std::nullopt;
  std::unique_ptr<sd_bus, BusUnref> bus(raw);
  // Covers the connection's authentication too, which happens on the first call.
  sd_bus_set_method_call_timeout(bus.get(), uint64_t(timeout.count()) * 1000);

  sd_bus_message* rawCall = nullptr;
  if (sd_bus_message_new_method_call(bus.get(), &rawCall, "org.gnome.Mutter.DisplayConfig",
                                     "/org/gnome/Mutter/DisplayConfig", "org.gnome.Mutter.DisplayConfig",
                                     "GetCurrentState") < 0) {
    return std::nullopt;
  }
  std::unique_ptr<sd_bus_message, MessageUnref> call(rawCall);
  // Where no GNOME runs, the bus must not try to start one.
  sd_bus_message_set_auto_start(call.get(), 0);

  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* rawReply = nullptr;
  const int r = sd_bus_call(bus.get(), call.get(), 0, &error, &rawReply);
  // Freed before the result is tested, so that the failure path does not leak it.
  sd_bus_error_free(&error);
  if (r < 0) return std::nullopt;
  std::unique_ptr<sd_bus_message, MessageUnref> reply(rawReply);

  uint32_t serial = 0;
  if (sd_bus_message_read(reply.get(), "u", &serial) < 0) return std::nullopt;
  // Passes over the physical monitors, leaving the position at the logical ones, where the helper
  // expects it.
  if (sd_bus_message_skip(reply.get(), "a((ssss)a(siiddada{sv})a{sv})") < 0) return std::nullopt;
  return primaryFromLogicalMonitors(reply.get());
}

}  // namespace vireo::wayland
