// The standard cursor table read from a cursor theme's files with
// libXcursor (no display server needed): the first name of each row that the
// theme has, at the given size.
#pragma once

#include <vector>

#include "platform/cursor_service.h"

namespace vireo {

// `theme` nullptr: libXcursor's own choice ("default", then its fallbacks).
// Rows the theme lacks, or draws with the picture of an earlier row, are left out.
std::vector<StandardCursor> loadThemeCursors(const char* theme, int size);

// XCURSOR_SIZE, else the usual 24.
int cursorSizeFromEnvironment();

}  // namespace vireo
