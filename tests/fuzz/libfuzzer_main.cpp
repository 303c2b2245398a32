// libFuzzer's entry for one target; VIREO_FUZZ_ENTRY names the function.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/fuzz_entries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vireo::fuzz::VIREO_FUZZ_ENTRY(data, size);
  return 0;
}
