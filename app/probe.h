// The "--probe" report: version, system, permission, features and displays.
#pragma once

#include "common/json_value.h"
#include "platform/platform.h"

namespace vireo {

// Never fails: a probe that cannot answer gives false, an empty list or its fallback.
JsonObject buildProbeReport(Platform& platform);

}  // namespace vireo
