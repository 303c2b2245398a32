// A CursorService with set answers, for tests.
#pragma once

#include "platform/cursor_service.h"

namespace vireo {

class FakeCursorService : public CursorService {
 public:
  // Knobs.
  CursorRef current;  // nullptr: the system reports no cursor
  std::vector<StandardCursor> standards;

  // Counters.
  int currentCalls = 0;
  int standardCalls = 0;

  CursorRef currentCursor() override {
    ++currentCalls;
    return current;
  }
  std::vector<StandardCursor> standardCursors() override {
    ++standardCalls;
    return standards;
  }
};

}  // namespace vireo
