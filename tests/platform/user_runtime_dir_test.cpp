/*
 * Checks that UserRuntimeDir gives runtime/lomund only as a directory with mode 0700, either made
 * by the call or already there, and an empty path for a folder with group bits, a symlink or a
 * plain file in its place. Without XDG_RUNTIME_DIR it expects TMPDIR/lomund-<euid>. Each case gets
 * a fresh temporary folder and sets the environment before the call. The environment is
 * process-wide, so these settings outlast the test.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "lomund/platform/sys/user_runtime_dir.h"
#include "lomund/test/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using lomund::platform::UserRuntimeDir;

// Uses lstat rather than stat, so a symlink reports its own type instead of its target's.
mode_t ModeOf(const fs::path& path) {
  struct stat status {};
  ::lstat(path.c_str(), &status);
  return status.st_mode;
}

// prepare builds whatever should sit at runtime/lomund before the call; accepted says whether the
// call must return that path.
struct Case {
  const char* name;
  std::function<void(const fs::path& runtime)> prepare;
  bool accepted;
};

TEST(UserRuntimeDirTest, MakesOrChecksThePrivateFolder) {
  const Case cases[] = {
      {"missing folder is made 0700", [](const fs::path&) {}, true},
      {"existing private folder", [](const fs::path& runtime) { fs::create_directory(runtime / "lomund"); ::chmod((runtime / "lomund").c_str(), 0700); }, true},
      {"group bits refused", [](const fs::path& runtime) { fs::create_directory(runtime / "lomund"); ::chmod((runtime / "lomund").c_str(), 0750); }, false},
      {"symlink to a private folder refused",
       [](const fs::path& runtime) {
         fs::create_directory(runtime / "elsewhere");
         ::chmod((runtime / "elsewhere").c_str(), 0700);
         // The target is itself 0700, so a refusal here comes from the link, not from the target's
         // mode.
         fs::create_directory_symlink(runtime / "elsewhere", runtime / "lomund");
       },
       false},
      {"a file in its place refused", [](const fs::path& runtime) { lomund::test::WriteFile(runtime / "lomund", "x"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lomund::test::TempDir runtime;
    c.prepare(runtime.path());
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    const fs::path folder = UserRuntimeDir();
    if (c.accepted) {
      EXPECT_EQ(folder, runtime / "lomund");
      EXPECT_TRUE(S_ISDIR(ModeOf(folder)));
      // The 0777 mask drops the file-type and special bits and keeps only the permission bits.
      EXPECT_EQ(ModeOf(folder) & 0777, 0700u);
    } else {
      EXPECT_TRUE(folder.empty()) << folder;
    }
  }
}

TEST(UserRuntimeDirTest, WithoutXdgRuntimeDirUsesTheTemporaryFolder) {
  lomund::test::TempDir temporary;
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("TMPDIR", temporary.path().c_str(), 1);
  const fs::path folder = UserRuntimeDir();
  // The effective user id in the name keeps users who share one temporary folder apart.
  EXPECT_EQ(folder, temporary / ("lomund-" + std::to_string(::geteuid())));
  EXPECT_EQ(ModeOf(folder) & 0777, 0700u);
}

}  // namespace
