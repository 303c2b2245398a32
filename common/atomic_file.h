// Writing a whole file so that readers see either the old file or the new
// one, never a partial write.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vireo {

// Writes `bytes` to a hidden temporary file beside `path`, flushes it to disk
// and renames it over `path`. The file is created with `mode` (less the
// umask), so it is never more open than that. The system's error text on
// failure, when the temporary file is gone again and `path` is unchanged.
std::optional<std::string> writeFileAtomically(const std::filesystem::path& path,
                                               std::string_view bytes, mode_t mode = 0666);

}  // namespace vireo
