// The environment that loads tests/tools/write_faults.c into a program and
// arms it: calls `call` ("pwrite", "pread" or "fdatasync") on the file at
// the absolute path `file` fail with `error` ("ENOSPC" or "EIO") from the
// `from`-th (1-based) on.
#pragma once

#include <cstdlib>
#include <map>
#include <string>

namespace vireo::test {

inline std::map<std::string, std::string> writeFaultEnv(const std::string& file, const std::string& call, int from,
                                                        const std::string& error) {
  std::map<std::string, std::string> env;
  env["LD_PRELOAD"] = std::string(VIREO_TEST_TOOLS_DIR) + "/libwrite_faults.so";
  env["VIREO_FAULT_FILE"] = file;
  env["VIREO_FAULT_CALL"] = call;
  env["VIREO_FAULT_FROM"] = std::to_string(from);
  env["VIREO_FAULT_ERRNO"] = error;
  // Under AddressSanitizer the preloaded library comes before its runtime.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = std::string(asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
  return env;
}

}  // namespace vireo::test
