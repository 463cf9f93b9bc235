#include "lomund/platform/pipe/local_pipe.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace pipe = lomund::platform::pipe;

std::string Base() {
  pipe::SocketPath base;
  pipe::BaseFolder(base);
  return base;
}

TEST(PipePathTest, MapsPipeNamesToSocketsInTheUserFolder) {
  const std::string base = Base();
  EXPECT_TRUE(base == "/run/user/" + std::to_string(::getuid()) + "/lomund" ||
              base == "/tmp/lomund-" + std::to_string(::getuid()))
      << base;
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pipe::SocketPath path;
    EXPECT_EQ(pipe::SocketPathFor(c.name.c_str(), path), c.error);
    EXPECT_EQ(std::string(path), c.path);
  }
}

}  // namespace
