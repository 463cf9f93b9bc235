// Where lomund-ui takes the stub it installs from: beside itself (a build
// folder) before its private folder (an installed tree).

#include "stub_source.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lomund/test/temp_dir.h"

namespace lomund::ui {
namespace {

namespace fs = std::filesystem;

TEST(StubSourceTest, BesideTheProgramElseInItsPrivateFolder) {
  struct Layout {
    const char* name;
    std::vector<std::string> stubs;
    const char* found;
  };
  const Layout layouts[] = {
      {"build folder", {"bin/lomund-stub.exe"}, "bin/lomund-stub.exe"},
      {"installed tree", {"lib/lomund/lomund-stub.exe"}, "lib/lomund/lomund-stub.exe"},
      {"both", {"bin/lomund-stub.exe", "lib/lomund/lomund-stub.exe"}, "bin/lomund-stub.exe"},
      // The installer then fails, naming this path.
      {"neither", {}, "bin/lomund-stub.exe"},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const test::TempDir tree;
    fs::create_directories(tree / "bin");
    for (const std::string& stub : layout.stubs) {
      fs::create_directories((tree / stub).parent_path());
      test::WriteFile(tree / stub, "stub");
    }
    EXPECT_EQ(FindStubSource(tree / "bin").lexically_normal(), (tree / layout.found).lexically_normal());
  }
}

}  // namespace
}  // namespace lomund::ui
