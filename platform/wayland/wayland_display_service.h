// Displays on Wayland: the compositor's outputs (wl_output + xdg-output) in
// the order it announces them. A display id is the FNV-1a hash of the
// output's name; the main display is GNOME's primary monitor, else the output
// at the compositor's origin. Global coordinates are logical positions minus
// the main display's; scale is pixels per point.
//
// Any thread. A reading of the outputs is kept for a second, so the queries
// of one start or one probe see one layout and a frozen compositor costs one
// bounded wait, not one per query.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/display_service.h"
#include "platform/wayland/output_layout.h"

namespace vireo {

class WaylandDisplayService : public DisplayService {
 public:
  // What one reading of the desktop gives: the outputs (nothing when the
  // compositor did not answer), the desktop's primary output name, and
  // whether the compositor was there but too slow to answer.
  struct Layout {
    std::optional<std::vector<wayland::Output>> outputs;
    std::optional<std::string> primary;
    bool timedOut = false;
  };
  using LayoutReader = std::function<Layout()>;

  // `reader` reads the desktop (the compositor and GNOME by default).
  explicit WaylandDisplayService(LayoutReader reader = {});

  // The reading's own bound (a second) stands in for `limit`.
  bool answers(std::chrono::milliseconds limit) override;
  std::optional<std::vector<uint32_t>> activeDisplayList() override;
  uint32_t mainDisplayId() override;
  Rect displayBounds(uint32_t id) override;
  std::vector<Screen> screens() override;
  std::optional<Mode> displayMode(uint32_t id) override;

 private:
  Layout layout();
  const wayland::Output* find(const Layout& layout, uint32_t id) const;

  LayoutReader reader_;
  std::mutex mutex_;
  std::optional<Layout> cached_;
  std::chrono::steady_clock::time_point cachedAt_;
};

}  // namespace vireo
