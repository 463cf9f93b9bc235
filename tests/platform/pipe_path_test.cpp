/*
 * Checks how pipe names turn into local socket paths. The base folder is an absolute
 * XDG_RUNTIME_DIR plus "lomund", otherwise an absolute TMPDIR or /tmp plus "lomund-<uid>".
 * SocketPathFor maps names under the local pipe prefix into that folder and passes absolute paths
 * through unchanged. It gives ENAMETOOLONG or EINVAL with an empty path on anything else. The
 * tests set and unset environment variables for the whole process.
 */
#include "lomund/platform/pipe/local_pipe.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

namespace pipe = lomund::platform::pipe;

// Wraps BaseFolder so the result compares as a std::string; an empty string means no base fits.
std::string Base() {
  pipe::SocketPath base;
  pipe::BaseFolder(base);
  return base;
}

// The same folder as the program's other runtime files (the single-instance
// lock): $XDG_RUNTIME_DIR/lomund, else <tmp>/lomund-<uid>.
TEST(PipePathTest, TheUserFolderFollowsTheRuntimeFolder) {
  const std::string uid = std::to_string(::getuid());
  // One character longer than the capacity, so no base built on it can fit and the expected base
  // is empty.
  const std::string too_long = "/" + std::string(pipe::kSocketPathCapacity, 'r');
  struct Case {
    const char* runtime;  // XDG_RUNTIME_DIR; null: unset
    const char* temporary;  // TMPDIR; null: unset
    std::string base;
  } const cases[] = {
      {"/run/user/1000", "/var/tmp", "/run/user/1000/lomund"},
      {nullptr, "/var/tmp/me", "/var/tmp/me/lomund-" + uid},
      {nullptr, nullptr, "/tmp/lomund-" + uid},
      {"relative/run", "also/relative", "/tmp/lomund-" + uid},
      {too_long.c_str(), nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    // Both variables are set or unset in every case, so no case inherits the previous case's
    // environment.
    if (c.runtime != nullptr) ::setenv("XDG_RUNTIME_DIR", c.runtime, 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
    if (c.temporary != nullptr) ::setenv("TMPDIR", c.temporary, 1);
    else ::unsetenv("TMPDIR");
    EXPECT_EQ(Base(), c.base);
    pipe::SocketPath path;
    EXPECT_EQ(pipe::SocketPathFor(R"(\\.\pipe\lomund)", path), c.base.empty() ? ENAMETOOLONG : 0);
    EXPECT_EQ(std::string(path), c.base.empty() ? "" : c.base + "/lomund");
  }
}

TEST(PipePathTest, MapsPipeNamesToSocketsInTheUserFolder) {
  ::setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
  const std::string base = Base();
  EXPECT_EQ(base, "/run/user/1000/lomund");
  // A path of capacity - 1 characters passes through unchanged, while one of exactly capacity
  // characters is refused.
  const std::string too_long = "/" + std::string(pipe::kSocketPathCapacity - 1, 'x');
  const std::string fits = "/" + std::string(pipe::kSocketPathCapacity - 2, 'x');
  struct Case {
    std::string name;
    int error;
    std::string path;
  } const cases[] = {
      {R"(\\.\pipe\lomund)", 0, base + "/lomund"},
      {R"(\\.\PIPE\Other)", 0, base + "/Other"},
      {"/tmp/some/socket", 0, "/tmp/some/socket"},
      {fits, 0, fits},
      {too_long, ENAMETOOLONG, ""},
      {R"(\\.\pipe\)" + std::string(pipe::kSocketPathCapacity, 'x'), ENAMETOOLONG, ""},
      {"lomund", EINVAL, ""},
      {R"(\\.\pipe\)", EINVAL, ""},
      {R"(\\.\pipe\a/b)", EINVAL, ""},
      {R"(\\.\pipe\..)", EINVAL, ""},
      {R"(\\.\pipe\.)", EINVAL, ""},
      {R"(\\server\pipe\lomund)", EINVAL, ""},
      {"", EINVAL, ""},
  };
  // Every error case expects the path to be left empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pipe::SocketPath path;
    EXPECT_EQ(pipe::SocketPathFor(c.name.c_str(), path), c.error);
    EXPECT_EQ(std::string(path), c.path);
  }
}

}  // namespace
