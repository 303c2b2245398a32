/*
 * Formats a single version reading, so 14, 2 and 0 give 14.2.0.
 */
#include "platform/system_info.h"

namespace vireo {

std::string osVersionString(SystemInfo& system) {
  const auto v = system.osVersion();
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

}  // namespace vireo
