/*
 * Exercises writeFileAtomically on a real temporary folder, where std::nullopt means success and a
 * string carries the error text. Each test makes its own TempDir, so counting or probing the
 * entries beside the target shows whether a temporary file stayed behind.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/atomic_file.h"
#include "tests/support/xvfb.h"

namespace vireo {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(AtomicFile, ReplacesTheFileAndLeavesNothingElse) {
  test::TempDir dir;
  const fs::path path = dir.file("log.json");
  // The first text is longer than the second, so an overwrite in place without truncation would
  // leave a visible tail.
  ASSERT_EQ(writeFileAtomically(path, "first, and longer\n"), std::nullopt);
  ASSERT_EQ(writeFileAtomically(path, "second\n"), std::nullopt);
  EXPECT_EQ(readAll(path), "second\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(AtomicFile, FailureReportsTheSystemTextAndLeavesTheTargetAlone) {
  test::TempDir dir;
  // A folder where the file should go: the rename fails, the folder stays.
  const fs::path taken = dir.file("taken");
  fs::create_directory(taken);
  // The child proves afterwards that the original folder survived and was not removed and made
  // anew.
  fs::create_directory(taken / "inside");
  const std::optional<std::string> error = writeFileAtomically(taken, "text");
  ASSERT_TRUE(error.has_value());
  EXPECT_FALSE(error->empty());
  EXPECT_TRUE(fs::is_directory(taken / "inside"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  EXPECT_TRUE(writeFileAtomically(dir.file("missing/log.json"), "text").has_value());
}

TEST(AtomicFile, TheFileHasTheModeAskedForFromItsFirstByte) {
  test::TempDir dir;
  const fs::path path = dir.file("tokens.json");
  // 022 removes the write bits of group and others but keeps their read bits, so 0600 has to come
  // from the call itself. The old mask is put back before the result is asserted, as a failed
  // ASSERT returns early.
  const mode_t old = ::umask(022);
  // A temporary file of the same name left by a crashed run, readable by all.
  const fs::path stale = dir.file(".tokens.json." + std::to_string(::getpid()) + ".tmp");
  std::ofstream(stale) << "stale";
  ASSERT_EQ(::chmod(stale.c_str(), 0644), 0);
  const auto written = writeFileAtomically(path, "text", 0600);
  ::umask(old);
  ASSERT_EQ(written, std::nullopt);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(readAll(path), "text");
  EXPECT_FALSE(fs::exists(stale));
}

}  // namespace
}  // namespace vireo
