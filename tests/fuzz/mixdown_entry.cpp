/*
 * Writes the input bytes to one fixed file in a temporary folder kept for the process, runs the
 * track count and then the mix on it, and compares the source and the mix's temporary file with
 * what the result claims. A check that fails prints a line and aborts, which a fuzzer records as a
 * crash. Both files are removed at the end because the next input uses the same source name.
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <variant>

#include "mixdown/mixdown.h"
#include "tests/fuzz/fuzz_entries.h"

namespace vireo::fuzz {
namespace {

[[noreturn]] void broken(const std::string& what) {
  std::fprintf(stderr, "mixdown fuzz: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

std::filesystem::path workFolder() {
  static const std::filesystem::path folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "vireo-mixfuzz-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so pattern holds the real path
    // afterwards.
    if (!mkdtemp(pattern.data())) broken("no temporary folder");
    return std::filesystem::path(pattern);
  }();
  return folder;
}

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

void runMixdown(const uint8_t* data, size_t size) {
  const std::filesystem::path source = workFolder() / "take.mp4";
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  {
    // The enclosing block closes the stream, so buffered bytes reach the file before the mix opens
    // it.
    std::ofstream out(source, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    if (!out) broken("can't write the input file");
  }

  Mixdown::countAudioTracks(source);
  auto progress = std::make_shared<Mixdown::Progress>();
  const Mixdown::MixResult result = Mixdown::mixAudioTracks(source, progress);

  if (readAll(source) != bytes) broken("the mix changed its source");
  const std::filesystem::path temp = Mixdown::mixTempURL(source);
  if (const auto* error = std::get_if<Mixdown::MixError>(&result)) {
    if (error->description.empty()) broken("a failed mix without a text");
    if (std::filesystem::exists(temp)) broken("a failed mix left " + temp.string());
  } else {
    const auto& output = std::get<Mixdown::Output>(result);
    if (output.temp != temp || !std::filesystem::exists(temp)) broken("a mix without its temporary file");
    // What the mix wrote holds exactly the one mixed track.
    if (Mixdown::countAudioTracks(temp) != 1) broken("the mixed file does not have exactly one audio track");
  }
  std::error_code ignored;
  // The error_code overload does not throw, and a temp file that a failed mix never left is no
  // error.
  std::filesystem::remove(temp, ignored);
  std::filesystem::remove(source, ignored);
}

}  // namespace vireo::fuzz
