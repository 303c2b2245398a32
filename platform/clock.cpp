/*
 * Reads the system clocks afresh on each call, as seconds in a double or as whole milliseconds.
 */
#include "platform/clock.h"

#include <time.h>

#include <cmath>

namespace vireo {

double hostTimeNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double wallTimeNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

int64_t unixMsNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Integer division drops the rest: 2 s and 1999999 ns give 2001.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace vireo
