// Path helpers: "~" expansion from $HOME and absolute paths against the
// current folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vireo {

// The account's home folder in the password database, whatever $HOME says;
// nothing when the account has no entry or no home there.
std::optional<std::string> accountHomeFolder();

// A leading "~" (alone or before "/") becomes $HOME (or the account's home
// folder when $HOME is not set); other text is unchanged.
std::string expandTilde(const std::string& path);

// Expands "~" and makes the path absolute (relative to the current folder).
std::filesystem::path fileLocation(const std::string& path);

}  // namespace vireo
