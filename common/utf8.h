// UTF-8 helpers for text that comes from outside (command lines, paths).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vireo {

// Length of the well-formed UTF-8 sequence at text[i], or 0 when it is not one.
size_t utf8SequenceLength(std::string_view text, size_t i);

// The text with every invalid byte replaced by U+FFFD.
std::string sanitizeUtf8(std::string_view text);

// The first `count` characters (code points) of valid UTF-8 text.
std::string utf8Prefix(std::string_view text, size_t count);

}  // namespace vireo
