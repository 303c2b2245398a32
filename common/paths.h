// Path helpers: "~" expansion from $HOME and absolute paths against the
// current folder.
#pragma once

#include <filesystem>
#include <string>

namespace vireo {

// A leading "~" (alone or before "/") becomes $HOME; other text is unchanged.
std::string expandTilde(const std::string& path);

// Expands "~" and makes the path absolute (relative to the current folder).
std::filesystem::path fileLocation(const std::string& path);

}  // namespace vireo
