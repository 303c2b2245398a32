// Diagnostic lines for people: "vireo: " + message on standard error. Every
// layer logs through here; the event lines on standard output are the
// session's (session/event_stream.h). Safe from any thread.
#pragma once

#include <string_view>

namespace vireo {

// "vireo: " + message + line feed on standard error.
void logLine(std::string_view message);

// Writes all bytes, repeating on EINTR; stops silently on any other error.
void writeAll(int fd, std::string_view bytes);

// Tests point the diagnostic lines at another descriptor (default 2).
void setDiagnosticDescriptorForTesting(int errFd);

}  // namespace vireo
