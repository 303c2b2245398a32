// The two clocks. Host time stamps every frame, audio buffer and cursor
// sample; wall time gives the unixMs values of events.
#pragma once

#include <cstdint>

namespace vireo {

// Seconds on the monotonic host clock.
double hostTimeNow();

// Seconds since 1970-01-01 UTC.
double wallTimeNow();

// Whole milliseconds since 1970-01-01 UTC.
int64_t unixMsNow();

}  // namespace vireo
