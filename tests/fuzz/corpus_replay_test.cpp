// Every file of the fuzz corpus through its target's entry function, as the
// fuzzer ran it; an entry aborts the run when a promise breaks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_entries.h"

namespace vireo::fuzz {
namespace {

void replay(const std::string& target, void (*entry)(const uint8_t*, size_t)) {
  std::vector<std::filesystem::path> files;
  for (const auto& item : std::filesystem::directory_iterator(std::filesystem::path(VIREO_FUZZ_CORPUS) / target)) {
    if (item.is_regular_file()) files.push_back(item.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty()) << "no corpus for " << target;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    // Named before it runs: a broken promise aborts the test.
    std::fprintf(stderr, "%s\n", file.filename().c_str());
    entry(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
}

TEST(FuzzCorpus, SessionLinesReplay) { replay("session_lines", runSessionLines); }

TEST(FuzzCorpus, MixdownReplay) { replay("mixdown", runMixdown); }

}  // namespace
}  // namespace vireo::fuzz
