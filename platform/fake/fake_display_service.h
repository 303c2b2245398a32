// A DisplayService with fixed answers, for tests.
#pragma once

#include <map>

#include "platform/display_service.h"

namespace vireo {

class FakeDisplayService : public DisplayService {
 public:
  struct Display {
    uint32_t id = 0;
    Rect bounds;
    // When empty, screens() skips this display while activeDisplayList() still lists its id.
    std::optional<Screen> screen;
    std::optional<Mode> mode;
  };

  // Knobs.
  std::vector<Display> displays;
  // Returned as it is, without a check that `displays` holds such an id.
  uint32_t mainId = 0;
  bool listFails = false;
  // Changes answers() only; the other queries still return their set values.
  bool frozen = false;  // the server does not answer in time

  // Counters.
  int listCalls = 0;

  std::optional<std::vector<uint32_t>> activeDisplayList() override {
    ++listCalls;
    // Counted above first, so failed calls show in listCalls too. An empty `displays` instead
    // gives an empty list, not nullopt.
    if (listFails) return std::nullopt;
    std::vector<uint32_t> ids;
    for (const auto& d : displays) ids.push_back(d.id);
    return ids;
  }
  bool answers(std::chrono::milliseconds) override { return !frozen; }
  uint32_t mainDisplayId() override { return mainId; }
  Rect displayBounds(uint32_t id) override {
    for (const auto& d : displays) {
      if (d.id == id) return d.bounds;
    }
    return {};
  }
  std::vector<Screen> screens() override {
    std::vector<Screen> result;
    for (const auto& d : displays) {
      if (d.screen) result.push_back(*d.screen);
    }
    return result;
  }
  std::optional<Mode> displayMode(uint32_t id) override {
    for (const auto& d : displays) {
      // The first entry with the id decides; its empty mode looks the same to the caller as an
      // unknown id.
      if (d.id == id) return d.mode;
    }
    return std::nullopt;
  }
};

}  // namespace vireo
