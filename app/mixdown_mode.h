// "--mixdown <file.mp4>": mixes a finished file's audio tracks into one AAC
// track in place, as a recording's stop does, and writes one result line.
#pragma once

#include <string>
#include <vector>

namespace vireo {

// `args` are all arguments after the program name ("--mixdown" first).
// Returns the exit code: 0 done (or nothing to mix), 3 the mix failed, 64 usage.
int runMixdown(const std::vector<std::string>& args);

}  // namespace vireo
