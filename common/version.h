#pragma once

namespace vireo {

inline constexpr const char* toolVersion = "1.0.0";

}  // namespace vireo
