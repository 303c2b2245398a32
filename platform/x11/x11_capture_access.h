// Capture access on X11: no prompt exists, so capture is allowed when the X
// display opens; the backend is there when the server has the extensions the
// capture needs.
#pragma once

namespace vireo::x11 {

bool captureAllowed();
bool captureBackendAvailable();

}  // namespace vireo::x11
