/*
 * Answers display queries from one cached reading of the desktop. Each query takes its own copy of
 * the layout, then looks up or converts outputs without holding the lock. Ids are worked out from
 * output names every time, so they do not depend on the order or on an earlier reading.
 */
#include "platform/wayland/wayland_display_service.h"

#include "platform/wayland/mutter_display_config.h"
#include "platform/wayland/wayland_output_reader.h"

namespace vireo {
namespace {

using wayland::Output;

// Bounds on each wait: the compositor's answer, then GNOME's.
constexpr std::chrono::milliseconds kCompositorTimeout{1000};
constexpr std::chrono::milliseconds kDisplayConfigTimeout{500};
constexpr std::chrono::seconds kLayoutLifetime{1};

WaylandDisplayService::Layout readDesktop() {
  WaylandDisplayService::Layout layout;
  wayland::OutputReading reading = wayland::readOutputs(kCompositorTimeout);
  layout.outputs = std::move(reading.outputs);
  layout.timedOut = reading.timedOut;
  // Only worth asking when there are several outputs to choose from.
  if (layout.outputs && layout.outputs->size() > 1) {
    layout.primary = wayland::mutterPrimaryConnector(kDisplayConfigTimeout);
  }
  return layout;
}

}  // namespace

// An empty reader is replaced here because layout() calls reader_ unchecked, and calling an empty
// std::function throws.
WaylandDisplayService::WaylandDisplayService(LayoutReader reader)
    : reader_(reader ? std::move(reader) : LayoutReader(readDesktop)) {}

// The lock is held through the reading, so callers arriving meanwhile wait for it and share its
// result. A failed reading is cached like a good one.
WaylandDisplayService::Layout WaylandDisplayService::layout() {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto now = std::chrono::steady_clock::now();
  if (!cached_ || now - cachedAt_ >= kLayoutLifetime) {
    cached_ = reader_();
    // Stamped after the reading, so a slow answer is not already stale.
    cachedAt_ = std::chrono::steady_clock::now();
  }
  return *cached_;
}

// The result points into `layout`, so the caller's copy must outlive it.
const Output* WaylandDisplayService::find(const Layout& layout, uint32_t id) const {
  if (!layout.outputs) return nullptr;
  for (const auto& o : *layout.outputs) {
    if (wayland::displayIdForName(o.name) == id) return &o;
  }
  return nullptr;
}

// Only a timeout counts as no answer: a reading without outputs that did not time out still gives
// true.
bool WaylandDisplayService::answers(std::chrono::milliseconds) { return !layout().timedOut; }

// Nothing means the outputs could not be read; an empty list means the compositor announced none.
std::optional<std::vector<uint32_t>> WaylandDisplayService::activeDisplayList() {
  const Layout l = layout();
  if (!l.outputs) return std::nullopt;
  std::vector<uint32_t> ids;
  for (const auto& o : *l.outputs) ids.push_back(wayland::displayIdForName(o.name));
  return ids;
}

// 0 stands for no main display, whether the reading failed or held no output to choose.
uint32_t WaylandDisplayService::mainDisplayId() {
  const Layout l = layout();
  if (!l.outputs) return 0;
  const Output* main = wayland::mainOutput(*l.outputs, l.primary);
  return main ? wayland::displayIdForName(main->name) : 0;
}

Rect WaylandDisplayService::displayBounds(uint32_t id) {
  const Layout l = layout();
  const Output* output = find(l, id);
  if (!output) return {};
  // The main output is dereferenced unchecked: find() succeeded, so the list has at least one
  // output.
  return wayland::globalFrame(*output, *wayland::mainOutput(*l.outputs, l.primary));
}

std::vector<DisplayService::Screen> WaylandDisplayService::screens() {
  // The refresh rate comes with the mode; a screen has no maximum of its own.
  std::vector<Screen> result;
  const Layout l = layout();
  if (l.outputs) {
    for (const auto& o : *l.outputs) {
      result.push_back(Screen{wayland::displayIdForName(o.name), wayland::pixelsPerPoint(o), 0});
    }
  }
  return result;
}

std::optional<DisplayService::Mode> WaylandDisplayService::displayMode(uint32_t id) {
  const Layout l = layout();
  const Output* output = find(l, id);
  if (!output) return std::nullopt;
  // Wayland gives the refresh rate in millihertz: 59940 becomes 59.94 Hz.
  return Mode{double(output->width), double(wayland::pixelWidth(*output)), output->refreshMilliHz / 1000.0};
}

}  // namespace vireo
