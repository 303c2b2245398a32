// The fuzz targets' entry functions, shared by the libFuzzer mains and the
// corpus replay tests. Each runs one input and aborts (with a line on
// standard error) when a promise breaks; a return means the input passed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vireo::fuzz {

// The input as standard input of a session on fake platform services: one
// command per line, a frame from the fake stream after each line while a
// recording runs, then the end of input. Every event line must be a JSON
// object with an "event", at most one "stopped" may be written, and the
// session must end exactly once, within seconds, after the end of input.
void runSessionLines(const uint8_t* data, size_t size);

// The input as an MP4 file that is mixed down: the mix either fails with a
// text or succeeds, the source file keeps its bytes, and no temporary file
// is left beside it after a failure.
void runMixdown(const uint8_t* data, size_t size);

}  // namespace vireo::fuzz
