/*
 * Checks that UserStateDir takes an absolute XDG_STATE_HOME, else HOME/.local/state, and appends
 * lomund. It must create any missing parents and leave the folder and each parent it made at mode
 * 0700. An existing lomund folder open to the group gives an empty path. Each case points HOME and
 * XDG_STATE_HOME into its own temporary folder.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "lomund/platform/sys/user_state_dir.h"
#include "lomund/test/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using lomund::platform::UserStateDir;

mode_t ModeOf(const fs::path& path) {
  struct stat status {};
  // A missing path gives mode 0 here, so both the directory check and the 0700 check fail for it.
  if (::lstat(path.c_str(), &status) != 0) return 0;
  return status.st_mode;
}

TEST(UserStateDirTest, FollowsXdgStateHomeElseTheHomeFolderAndMakesItPrivate) {
  const struct {
    const char* name;
    std::optional<std::string> state_home;  // relative to the temporary folder when not absolute
    const char* expected;                   // relative to the temporary folder
    bool open_to_group;                     // made beforehand with group access
  } cases[] = {
      {"state home with missing parents", "/deep/state", "deep/state/lomund", false},
      {"no state home", std::nullopt, "home/.local/state/lomund", false},
      {"relative state home is ignored", "relative", "home/.local/state/lomund", false},
      {"a folder open to the group is refused", "/open", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lomund::test::TempDir temporary;
    fs::create_directory(temporary / "home");
    ::setenv("HOME", (temporary / "home").c_str(), 1);
    // A leading slash means the value is appended to the temporary folder's path, so "/deep/state"
    // becomes <temp>/deep/state. A relative value is passed through unchanged and must be ignored.
    if (!c.state_home) {
      ::unsetenv("XDG_STATE_HOME");
    } else if (c.state_home->front() == '/') {
      ::setenv("XDG_STATE_HOME", (temporary.path().string() + *c.state_home).c_str(), 1);
    } else {
      ::setenv("XDG_STATE_HOME", c.state_home->c_str(), 1);
    }
    if (c.open_to_group) {
      // Only lomund gets mode 0750; its parent "open" keeps the default mode.
      fs::create_directories(temporary / "open/lomund");
      ::chmod((temporary / "open/lomund").c_str(), 0750);
    }
    const fs::path folder = UserStateDir();
    // An empty expected path marks a case that must be refused.
    if (c.expected[0] == '\0') {
      EXPECT_TRUE(folder.empty()) << folder;
      continue;
    }
    EXPECT_EQ(folder, temporary / c.expected);
    EXPECT_TRUE(S_ISDIR(ModeOf(folder)));
    // The folder and every parent made for it are private.
    for (fs::path made = folder; made != temporary.path() && made != temporary / "home"; made = made.parent_path()) {
      EXPECT_EQ(ModeOf(made) & 0777, 0700u) << made;
    }
  }
}

}  // namespace
