// The event lines (one JSON object per line) on standard output, and the
// error report that pairs an error event with its diagnostic line. The
// diagnostic lines themselves (logLine, writeAll) live in
// common/diagnostic_line.h, included here for the session's code. Safe from
// any thread.
#pragma once

#include <string>

#include "common/diagnostic_line.h"
#include "common/json_value.h"

namespace vireo {

// Writes one event line. A map that cannot be encoded (a non-finite double)
// gives the "could not encode event " diagnostic instead.
void emitEvent(const JsonObject& event);

// The error event ("fatal" only when true), then "error [code] message".
void emitError(const std::string& message, const std::string& code, bool fatal = false);

// The warning event, then "warning [code] message".
void emitWarning(const std::string& message, const std::string& code);

// Tests point the streams at other descriptors (defaults 1 and 2).
void setOutputDescriptorsForTesting(int outFd, int errFd);

}  // namespace vireo
