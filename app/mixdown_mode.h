// "--mixdown <file.mp4>": mixes a file's audio tracks into one AAC track in
// place, as a recording's stop does, and writes one result line. A recording
// cut short by a crash comes out final: its mix made while recording kept
// when whole, else its sources mixed once, up to their last complete samples;
// with one audio source or none it is finished without a mix. A file that
// cannot be read (missing, empty, not an MP4, its movie box cut) is an error.
#pragma once

#include <string>
#include <vector>

namespace vireo {

// `args` are all arguments after the program name ("--mixdown" first).
// Returns the exit code: 0 done (or nothing to mix), 3 the file cannot be
// read, mixed or finished, 64 usage.
int runMixdown(const std::vector<std::string>& args);

}  // namespace vireo
