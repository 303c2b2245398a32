// Session mode's driver: signals, the "stdin" reader thread, the ready line
// and the main queue.
#pragma once

namespace vireo {

// Never returns: the session ends the process.
[[noreturn]] void runSession();

}  // namespace vireo
