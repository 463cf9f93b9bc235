// lomund-ui as the package "lomund" installs it, unpacked into a scratch
// root: on the run's Xvfb it finds its stub in its private folder, installs
// it into VRChat's Tools folder and puts the resolver back, and its restore
// mode works; nothing in the package points into a build folder.

#include <signal.h>

#include <filesystem>
#include <gtest/gtest.h>
#include <string>

#include "lomund/test/app_launcher.h"
#include "lomund/test/process.h"
#include "lomund/test/temp_dir.h"
#include "lomund/test/wait.h"

namespace lomund {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kRoot = LOMUND_PACKAGE_ROOT;

test::AppOptions InstalledWithTheStub() {
  test::AppOptions options;
  options.program = kRoot / "usr/bin/lomund-ui";
  options.install_stub = true;
  options.env["LOMUND_LOG"] = "info";
  return options;
}

// Starts the installed program over a fake VRChat resolver and waits until
// its stub has taken the resolver's place; returns the resolver's bytes.
std::string StartWithTheStubInstalled(test::AppLauncher& app) {
  const std::string resolver = app.tools().PutResolver(app.tools().Live());
  app.Start();
  EXPECT_TRUE(app.WaitUntilServing(60s));
  EXPECT_TRUE(test::WaitUntil([&] { return fs::exists(app.tools().State()); }, 30s)) << test::ReadFile(app.LogFile());
  EXPECT_TRUE(test::ReadFile(app.tools().Live()) == test::ReadFile(kRoot / "usr/lib/lomund/lomund-stub.exe"));
  return resolver;
}

TEST(InstalledAppTest, InstallsTheStubFromItsPrivateFolderAndPutsTheResolverBack) {
  test::AppLauncher app(InstalledWithTheStub());
  const std::string resolver = StartWithTheStubInstalled(app);
  ASSERT_FALSE(HasFailure());
  // Its log is in the user's state folder, as the built program's.
  EXPECT_NE(test::ReadFile(app.LogFile()).find("installed the stub into"), std::string::npos);

  ::kill(app.pid(), SIGTERM);
  EXPECT_EQ(app.WaitForExit(60s), 0) << test::ReadFile(app.LogFile());
  EXPECT_TRUE(test::ReadFile(app.tools().Live()) == resolver) << "yt-dlp.exe is not byte-identical";
  EXPECT_FALSE(fs::exists(app.tools().State()));
}

// After a crash the stub stays; the installed restore mode puts the resolver back.
TEST(InstalledAppTest, RestoreModePutsTheResolverBackAfterACrash) {
  test::AppLauncher app(InstalledWithTheStub());
  const std::string resolver = StartWithTheStubInstalled(app);
  ASSERT_FALSE(HasFailure());
  ::kill(app.pid(), SIGKILL);
  ASSERT_EQ(app.WaitForExit(10s), -1);
  ASSERT_FALSE(test::ReadFile(app.tools().Live()) == resolver);

  const test::ProcessResult restore = test::RunProcess(
      {(kRoot / "usr/bin/lomund-ui").string(), "--restore-vrchat", "--tools-dir", app.tools().tools().string()});
  EXPECT_EQ(restore.exit_code, 0) << restore.err;
  EXPECT_TRUE(test::ReadFile(app.tools().Live()) == resolver) << "yt-dlp.exe is not byte-identical\n" << restore.err;
  EXPECT_FALSE(fs::exists(app.tools().State()));
  EXPECT_FALSE(fs::exists(app.tools().Preserved()));
}

// Built elsewhere, the package must not carry the paths of its build: no
// file names the source or build folder (run-time search paths, data).
TEST(InstalledAppTest, NothingInThePackageNamesTheBuildFolder) {
  const std::string source = LOMUND_TEST_SOURCE_DIR;
  for (const auto& entry : fs::recursive_directory_iterator(kRoot)) {
    if (!entry.is_regular_file()) continue;
    SCOPED_TRACE(entry.path().string());
    EXPECT_EQ(test::ReadFile(entry.path()).find(source), std::string::npos);
  }
}

}  // namespace
}  // namespace lomund
