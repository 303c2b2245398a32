// The two output streams: event lines (one JSON object per line) on standard
// output and "vireo: " diagnostic lines on standard error. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/json_value.h"

namespace vireo {

// Writes one event line. A map that cannot be encoded (a non-finite double)
// gives the "could not encode event " diagnostic instead.
void emitEvent(const JsonObject& event);

// The error event ("fatal" only when true), then "error [code] message".
void emitError(const std::string& message, const std::string& code, bool fatal = false);

// "vireo: " + message + line feed on standard error.
void logLine(std::string_view message);

// Writes all bytes, repeating on EINTR; stops silently on any other error.
void writeAll(int fd, std::string_view bytes);

// Tests point the streams at other descriptors (defaults 1 and 2).
void setOutputDescriptorsForTesting(int outFd, int errFd);

}  // namespace vireo
