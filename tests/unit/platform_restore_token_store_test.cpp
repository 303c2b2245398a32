// The file of the ScreenCast portal's restore tokens: what it keeps, who may
// read it, several processes changing it at once, and where it lives.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/diagnostic_line.h"
#include "platform/wayland/restore_token_store.h"
#include "tests/support/xvfb.h"

namespace vireo {
namespace {

namespace fs = std::filesystem;

mode_t modeOf(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sets the process's umask for the test's length.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Sets (or, with nullptr, unsets) an environment variable for the test's length.
class EnvironmentVariable {
 public:
  EnvironmentVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~EnvironmentVariable() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(RestoreTokenStore, KeepsOneTokenPerDisplayAndNothingWhenEmpty) {
  Umask looseMask(022);
  test::TempDir dir;
  RestoreTokenStore store(dir.file("state/vireo/screencast.json"));
  EXPECT_FALSE(store.token(1));
  ASSERT_EQ(store.store(1, "a"), std::nullopt);
  ASSERT_EQ(store.store(2, "b"), std::nullopt);
  ASSERT_EQ(store.store(1, "a2"), std::nullopt);  // the next single-use token replaces the spent one
  EXPECT_EQ(store.token(1), "a2");
  EXPECT_EQ(store.token(2), "b");
  // The window's choice is kept beside the displays', under its own key.
  ASSERT_EQ(store.store(RestoreTokenStore::kWindowKey, "w"), std::nullopt);
  EXPECT_EQ(store.token(RestoreTokenStore::kWindowKey), "w");
  EXPECT_EQ(store.token(1), "a2");
  {
    std::ifstream in(store.path());
    EXPECT_EQ(nlohmann::json::parse(in), (nlohmann::json{{"1", "a2"}, {"2", "b"}, {"window", "w"}}));
  }
  ASSERT_EQ(store.forget(RestoreTokenStore::kWindowKey), std::nullopt);
  EXPECT_FALSE(store.token(RestoreTokenStore::kWindowKey));
  std::ifstream in(store.path());
  EXPECT_EQ(nlohmann::json::parse(in), (nlohmann::json{{"1", "a2"}, {"2", "b"}}));
  // The file and the folders made for it are the user's alone.
  EXPECT_EQ(modeOf(store.path()), 0600u);
  EXPECT_EQ(modeOf(dir.file("state/vireo")), 0700u);
  EXPECT_EQ(modeOf(dir.file("state")), 0700u);

  ASSERT_EQ(store.forget(1), std::nullopt);
  EXPECT_FALSE(store.token(1));
  EXPECT_EQ(store.token(2), "b");
  ASSERT_EQ(store.forget(2), std::nullopt);
  EXPECT_FALSE(fs::exists(store.path()));

  // A damaged file counts as empty and is replaced whole.
  std::ofstream(store.path()) << "{\"1\": ";
  EXPECT_FALSE(store.token(1));
  ASSERT_EQ(store.store(3, "c"), std::nullopt);
  EXPECT_EQ(store.token(3), "c");
  EXPECT_EQ(modeOf(store.path()), 0600u);
}

TEST(RestoreTokenStore, TheFileIsNeverMoreOpenThanTheUsersOwnWhileStoresRun) {
  Umask looseMask(022);
  test::TempDir dir;
  const fs::path folder = dir.file("vireo");
  fs::create_directory(folder);
  // Another thread looks at every file in the folder (the token file and
  // any temporary one beside it) as long as the stores run.
  std::atomic<bool> done{false};
  std::atomic<int> looks{0};
  std::atomic<int> open{0};
  std::thread observer([&] {
    while (!done) {
      std::error_code error;
      for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const mode_t mode = modeOf(it->path());
        if (mode == 0) continue;  // gone since it was listed
        ++looks;
        if (mode & 077) ++open;
      }
    }
  });
  RestoreTokenStore store(folder / "screencast.json");
  for (int i = 0; i < 200; ++i) ASSERT_EQ(store.store(uint32_t(i % 3), "token-" + std::to_string(i)), std::nullopt);
  done = true;
  observer.join();
  EXPECT_GT(looks.load(), 0);
  EXPECT_EQ(open.load(), 0) << "of " << looks.load() << " looks";
}

TEST(RestoreTokenStore, TwoProcessesStoringAtOnceBothKeepTheirTokens) {
  int lost = 0;
  for (int trial = 0; trial < 200; ++trial) {
    test::TempDir dir;
    const fs::path path = dir.file("state/vireo/screencast.json");
    if (trial % 2) {
      // Half the trials start from a file that holds another display's token.
      ASSERT_EQ(RestoreTokenStore(path).store(9, "old"), std::nullopt);
    }
    // Both children wait on the pipe, so they store at the same moment.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    pid_t children[2];
    for (uint32_t display : {1u, 2u}) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(go[1]);
        char byte;
        if (::read(go[0], &byte, 1) != 0) ::_exit(3);  // end of file is the signal
        const bool ok = !RestoreTokenStore(path).store(display, "t" + std::to_string(display));
        ::_exit(ok ? 0 : 1);
      }
      children[display - 1] = pid;
    }
    ::close(go[0]);
    ::close(go[1]);  // end of file: both go
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "trial " << trial;
    }
    RestoreTokenStore store(path);
    if (store.token(1) != "t1" || store.token(2) != "t2" || (trial % 2 && store.token(9) != "old")) ++lost;
  }
  EXPECT_EQ(lost, 0) << "of 200 trials";
}

TEST(RestoreTokenStore, AFileLargerThanTheBoundIsNotReadAndSaysSo) {
  test::TempDir dir;
  const fs::path path = dir.file("screencast.json");
  const std::string object = "{\"1\": \"a\"}";
  const fs::path log = dir.file("log");
  const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(logFd, 0);
  setDiagnosticDescriptorForTesting(logFd);
  RestoreTokenStore store(path);

  // Exactly at the bound (the object padded with spaces): read.
  std::ofstream(path) << object << std::string(RestoreTokenStore::kMaxFileBytes - object.size(), ' ');
  EXPECT_EQ(store.token(1), "a");
  EXPECT_EQ(readAll(log), "");

  // One byte more: not read, and a diagnostic line says why.
  std::ofstream(path) << object << std::string(RestoreTokenStore::kMaxFileBytes - object.size() + 1, ' ');
  EXPECT_EQ(store.token(1), std::nullopt);
  EXPECT_EQ(readAll(log), "vireo: the screen-sharing tokens in " + path.string() +
                              " are not read: the file is larger than 65536 bytes\n");

  // The next store replaces it with a file of its own token.
  ASSERT_EQ(store.store(2, "b"), std::nullopt);
  EXPECT_EQ(store.token(1), std::nullopt);
  EXPECT_EQ(store.token(2), "b");
  EXPECT_LT(fs::file_size(path), 100u);

  setDiagnosticDescriptorForTesting(2);
  ::close(logFd);
}

TEST(RestoreTokenStore, LivesUnderTheUsersOwnFolderOrNowhere) {
  const std::optional<std::string> account = "/home/account";
  struct Case {
    const char* name;
    const char* stateHome;
    const char* home;
    std::optional<std::string> accountHome;
    std::string path;
  } cases[] = {
      {"XDG_STATE_HOME first", "/state", "/home/env", account, "/state/vireo/screencast.json"},
      {"then HOME", nullptr, "/home/env", account, "/home/env/.local/state/vireo/screencast.json"},
      {"relative values are ignored", "state", "home", account, "/home/account/.local/state/vireo/screencast.json"},
      {"then the password database", "", "", account, "/home/account/.local/state/vireo/screencast.json"},
      {"no home at all: nowhere", nullptr, nullptr, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RestoreTokenStore::pathFrom(c.stateHome, c.home, c.accountHome), fs::path(c.path));
  }

  // Nowhere keeps nothing, and says why a store did not keep the token.
  RestoreTokenStore nowhere{fs::path()};
  EXPECT_FALSE(nowhere.token(1));
  const std::optional<std::string> error = nowhere.store(1, "a");
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("no home folder"), std::string::npos) << *error;
  EXPECT_EQ(nowhere.forget(1), std::nullopt);

  // With neither variable set, the account's home in the password database.
  EnvironmentVariable noState("XDG_STATE_HOME", nullptr);
  EnvironmentVariable noHome("HOME", nullptr);
  const passwd* entry = ::getpwuid(::getuid());
  const bool hasHome = entry && entry->pw_dir && entry->pw_dir[0] == '/';
  EXPECT_EQ(RestoreTokenStore::defaultPath(),
            hasHome ? fs::path(entry->pw_dir) / ".local/state/vireo/screencast.json" : fs::path());
}

}  // namespace
}  // namespace vireo
