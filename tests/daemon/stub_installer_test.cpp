/*
 * Tests the installer that puts a stub in place of the resolver executable in a tools folder.
 * Install keeps the live file under a backup name, copies the stub in, and writes a config file
 * and a state marker. Restore puts the original's content back and removes both files, while
 * RecoverFromPreviousRun does the same from the marker a killed process left. RemoveLeftoverCopies
 * deletes half-written temporary copies, and a watchdog thread puts the stub back whenever the
 * live file is replaced. Each test builds a fresh tools folder under a temporary root, and Install
 * judges the live file by its size alone, which lets sparse files of any size test that choice.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lomund/daemon/stub_installer.h"
#include "lomund/error.h"
#include "lomund/test/fake_resolver.h"
#include "lomund/test/log_capture.h"
#include "lomund/test/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using lomund::daemon::StubInstaller;
using lomund::daemon::StubInstallerConfig;
using lomund::test::LogCapture;
using lomund::test::ReadFile;
using lomund::test::WriteFile;

constexpr std::uint64_t kMiB = 1024 * 1024;

// A file of `size` bytes that takes no disk space.
void MakeSparse(const fs::path& path, std::uint64_t size) {
  WriteFile(path, "");
  fs::resize_file(path, size);
}

// Every file of the folder with its size, content digest and time.
std::map<std::string, std::string> Listing(const fs::path& folder) {
  std::map<std::string, std::string> listing;
  for (const auto& entry : fs::directory_iterator(folder)) {
    struct stat status {};
    ::lstat(entry.path().c_str(), &status);
    // lstat lists a symlink by its own size and time rather than its target's. A change in any
    // file's size, nanosecond mtime or content changes its entry, so two equal listings mean a
    // call touched nothing.
    listing[entry.path().filename().string()] =
        std::to_string(status.st_size) + "@" + std::to_string(status.st_mtim.tv_sec) + "." +
        std::to_string(status.st_mtim.tv_nsec) + "#" + std::to_string(std::hash<std::string>{}(ReadFile(entry.path())));
  }
  return listing;
}

// Polls every 5 ms until the condition holds or the limit passes, then checks once more, so a
// condition that turns true during the last sleep still counts.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

class StubInstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tools_);
    // The stub is 200 KiB of filler, with the owner execute bit set so the installed copy can be
    // checked with X_OK.
    WriteFile(stub_, std::string(200 * 1024, 's'));
    fs::permissions(stub_, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }

  StubInstallerConfig Config(std::string pipe = "", std::uint64_t interval_ms = 20) const {
    // In order: tools folder, stub path, watchdog interval in milliseconds, pipe address, and a
    // last flag that every test here sets.
    return StubInstallerConfig{tools_, stub_, interval_ms, std::move(pipe), true};
  }
  fs::path Live() const { return tools_ / "yt-dlp.exe"; }
  fs::path Backup() const { return tools_ / "yt-dlp-lomund-orig.exe"; }

  lomund::test::TempDir root_;
  fs::path tools_ = root_ / "Tools";
  fs::path stub_ = root_ / "lomund-stub.exe";
};

TEST_F(StubInstallerTest, InstallDecidesBySizeAlone) {
  const struct {
    std::uint64_t size;
    bool installs;
  } rows[] = {{0, false}, {1, false}, {kMiB, false}, {kMiB + 1, false}, {5 * kMiB - 1, false}, {5 * kMiB, true}};
  // Only 5 MiB and above is taken as a resolver to replace. Every smaller size, 0 included,
  // throws, and Listing shows the folder unchanged.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.size);
    // Each row starts from an empty folder, so a backup left by an earlier row cannot sway the
    // decision.
    fs::remove_all(tools_);
    fs::create_directories(tools_);
    MakeSparse(Live(), row.size);
    const auto before = Listing(tools_);
    StubInstaller installer(Config());
    if (row.installs) {
      installer.Install();
      EXPECT_EQ(fs::file_size(Backup()), row.size);
      EXPECT_EQ(ReadFile(Live()), ReadFile(stub_));
    } else {
      // 1 byte and 1 MiB look like a stub, and no preserved original is beside it.
      EXPECT_THROW(installer.Install(), std::exception);
      EXPECT_EQ(Listing(tools_), before);
    }
  }
}

// There are three refusals: a tools folder that does not exist, a folder without the live file,
// and a live file of 2 MiB. The 2097152 bytes in the message is that 2 MiB, which lies between the
// sizes taken as a stub and as a resolver.
TEST_F(StubInstallerTest, RefusesWithoutFolderStubOrResolver) {
  {
    StubInstaller installer(StubInstallerConfig{root_ / "missing", stub_, 20, "", true});
    EXPECT_THROW(installer.Install(), lomund::Error);
  }
  {
    StubInstaller installer(Config());
    try {
      installer.Install();
      ADD_FAILURE() << "installed without yt-dlp.exe";
    } catch (const lomund::Error& error) {
      EXPECT_NE(std::string(error.what()).find("yt-dlp.exe is not present in"), std::string::npos) << error.what();
    }
  }
  MakeSparse(Live(), 2 * kMiB);
  StubInstaller installer(Config());
  try {
    installer.Install();
    ADD_FAILURE() << "installed over a file of unknown kind";
  } catch (const lomund::Error& error) {
    EXPECT_NE(std::string(error.what()).find("yt-dlp.exe is 2097152 bytes, which is neither a stub nor a plausible "
                                             "resolver. Refusing to guess."),
              std::string::npos)
        << error.what();
  }
}

TEST_F(StubInstallerTest, InstallThenRestoreRoundTrip) {
  // The test runs once without a pipe and once with one. Only the second config gains a pipe line,
  // and every config line ends in CR LF.
  for (const std::string pipe : {"", "tcp://127.0.0.1:40000/0123abcd"}) {
    SCOPED_TRACE(pipe);
    fs::remove_all(tools_);
    fs::create_directories(tools_);
    lomund::test::WriteFakeResolver(Live());
    const std::string resolver = ReadFile(Live());
    {
      StubInstaller installer(Config(pipe));
      installer.Install();
      EXPECT_EQ(ReadFile(Live()), ReadFile(stub_));
      EXPECT_EQ(::access(Live().c_str(), X_OK), 0);
      EXPECT_EQ(ReadFile(Backup()), resolver);
      EXPECT_EQ(ReadFile(tools_ / "lomund-stub.cfg"),
                "# Written by the lomund daemon. Removed when it shuts down.\r\n" +
                    (pipe.empty() ? std::string() : "pipe=" + pipe + "\r\n") +
                    "original=yt-dlp-lomund-orig.exe\r\nlog=1\r\n");
      // The config is readable and writable by its owner only.
      EXPECT_EQ(fs::status(tools_ / "lomund-stub.cfg").permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
      // The marker holds a fixed first line and the full backup path; it is what
      // RecoverFromPreviousRun looks for.
      EXPECT_EQ(ReadFile(tools_ / "lomund-stub.state"), "lomund-stub-installed\r\n" + Backup().string() + "\r\n");

      // A second install over the first keeps the preserved original.
      StubInstaller again(Config(pipe));
      // Here the live file is already the stub, so the check that the backup still holds the
      // resolver shows the second install did not save the stub as the original.
      again.Install();
      EXPECT_EQ(ReadFile(Backup()), resolver);
      installer.Restore();
    }
    // These checks run after the scope, once both installers' destructors have run; the backup
    // stays in place after the restore.
    EXPECT_EQ(ReadFile(Live()), resolver);
    EXPECT_EQ(ReadFile(Backup()), resolver);
    EXPECT_FALSE(fs::exists(tools_ / "lomund-stub.cfg"));
    EXPECT_FALSE(fs::exists(tools_ / "lomund-stub.state"));
  }
}

TEST_F(StubInstallerTest, RecoveryWithoutMarkerTouchesNothing) {
  lomund::test::WriteFakeResolver(Live());
  WriteFile(tools_ / "lomund-stub.cfg", "pipe=x\n");
  const auto before = Listing(tools_);
  StubInstaller installer(Config());
  // A config without the state marker is not enough: recovery returns false, and the listing,
  // times included, is unchanged.
  EXPECT_FALSE(installer.RecoverFromPreviousRun());
  EXPECT_EQ(Listing(tools_), before);
}

TEST_F(StubInstallerTest, RecoveryAfterACrashRestoresTheResolver) {
  lomund::test::WriteFakeResolver(Live());
  const std::string resolver = ReadFile(Live());
  {
    StubInstaller crashed(Config());
    crashed.Install();
    // A process that is killed never runs its destructor: copy what it left.
    fs::copy(tools_, root_ / "left", fs::copy_options::recursive);
  }
  // Swapping the copy back in returns the folder to the state Install left, undoing whatever the
  // installer's destructor did when the scope ended.
  fs::remove_all(tools_);
  fs::rename(root_ / "left", tools_);
  ASSERT_EQ(ReadFile(Live()), ReadFile(stub_));
  StubInstaller next(Config());
  EXPECT_TRUE(next.RecoverFromPreviousRun());
  EXPECT_EQ(ReadFile(Live()), resolver);
  EXPECT_FALSE(fs::exists(tools_ / "lomund-stub.state"));
}

// A kill while a file was being replaced leaves its temporary copy behind;
// only names the installer makes go, whatever else looks like them stays.
TEST_F(StubInstallerTest, LeftoverCopiesGoAndNothingThatOnlyLooksLikeThem) {
  // Read against the look-alikes, a removable name is a leading dot, one of the four file names
  // the installer writes in the same case, a dot, then exactly six letters or digits with nothing
  // after. Only regular files qualify.
  const std::vector<std::string> ours = {".yt-dlp.exe.AbC123", ".yt-dlp-lomund-orig.exe.x9Y8z7",
                                         ".lomund-stub.cfg.QWERTY", ".lomund-stub.state.000000"};
  const std::vector<std::string> look_alikes = {
      ".yt-dlp.exe.AbC12",  ".yt-dlp.exe.AbC1234",     ".yt-dlp.exe.AbC-12",      "yt-dlp.exe.AbC123",
      ".YT-DLP.EXE.AbC123", ".yt-dlp.exe.AbC123.part", ".lomund-stub.log.AbC123", ".yt-dlp.exe..AbC12",
      ".other.exe.AbC123",  "yt-dlp.exe",              "yt-dlp-lomund-orig.exe"};
  for (const std::string& name : ours) WriteFile(tools_ / name, "half a copy");
  for (const std::string& name : look_alikes) WriteFile(tools_ / name, "not ours");
  // Named like ours, but not regular files: a folder and a link to a file elsewhere.
  fs::create_directory(tools_ / ".yt-dlp.exe.DiR123");
  WriteFile(tools_ / ".yt-dlp.exe.DiR123" / "inside", "kept");
  const fs::path outside = root_ / "elsewhere";
  WriteFile(outside, "someone's file");
  // This link is named like ours but must stay, and its target outside the folder must keep its
  // content.
  fs::create_symlink(outside, tools_ / ".yt-dlp.exe.LiNk12");
  const auto before = Listing(tools_);

  LogCapture log(lomund::LogLevel::Info);
  StubInstaller(Config()).RemoveLeftoverCopies();
  // Exactly four removals are logged, one per name in ours, and each line names the file it
  // removed.
  EXPECT_EQ(log.Count(", left by an interrupted copy"), 4) << log.text();
  EXPECT_EQ(log.Count("removed .yt-dlp-lomund-orig.exe.x9Y8z7, left by an interrupted copy"), 1);

  auto expected = before;
  for (const std::string& name : ours) expected.erase(name);
  // Only the four names leave the listing; every look-alike, the folder with its file, and the
  // link keep even their times.
  EXPECT_EQ(Listing(tools_), expected);
  EXPECT_EQ(ReadFile(tools_ / ".yt-dlp.exe.DiR123" / "inside"), "kept");
  EXPECT_EQ(ReadFile(outside), "someone's file");
}

TEST_F(StubInstallerTest, WatchdogPreservesANewResolverAndPutsTheStubBack) {
  lomund::test::WriteFakeResolver(Live());
  StubInstaller installer(Config());
  installer.Install();
  LogCapture log(lomund::LogLevel::Info);
  installer.StartWatchdog();
  installer.StartWatchdog();  // a second start starts no second thread

  // Each round lands a new file on the live name by rename, as a finished download would. The
  // watchdog must keep it as the new backup and copy the stub back.
  for (int round = 1; round <= 2; ++round) {
    // Built from the backup plus extra bytes, the new file is at least as large as the resolver
    // that Install accepted, so it is still sized as a resolver.
    const std::string download = ReadFile(Backup()) + "new download " + std::to_string(round);
    WriteFile(tools_ / "download.tmp", download);
    fs::rename(tools_ / "download.tmp", Live());
    ASSERT_TRUE(WaitFor([&] { return ReadFile(Live()) == ReadFile(stub_); }));
    EXPECT_EQ(ReadFile(Backup()), download);
  }
  // Deleting the live file with nothing in its place also makes the watchdog put the stub back,
  // which is the third re-apply in the log.
  fs::remove(Live());
  ASSERT_TRUE(WaitFor([&] { return fs::exists(Live()) && ReadFile(Live()) == ReadFile(stub_); }));
  installer.StopWatchdog();
  const std::string text = log.Stop();
  EXPECT_NE(text.find("VRChat replaced the stub; re-applied (#1)"), std::string::npos) << text;
  EXPECT_NE(text.find("VRChat replaced the stub; re-applied (#2)"), std::string::npos) << text;
  EXPECT_NE(text.find("VRChat replaced the stub; re-applied (#3)"), std::string::npos) << text;
}

TEST_F(StubInstallerTest, WatchdogLeavesAGrowingDownloadAlone) {
  lomund::test::WriteFakeResolver(Live());
  // Rounds well apart from the writes, so a loaded machine pausing the
  // writer for a round does not look like a finished download.
  StubInstaller installer(Config("", 100));
  installer.Install();
  installer.StartWatchdog();

  // VRChat writes its download in place, a little every 5 ms, for 0.5 s.
  fs::remove(Live());
  {
    std::ofstream out(Live(), std::ios::binary);
    // 100 writes of 64 KiB grow the file to 6.25 MiB over about half a second. After each write
    // the size must equal what was written, so any watchdog copy over the growing file fails the
    // test.
    for (int i = 0; i < 100; ++i) {
      out << std::string(64 * 1024, 'd') << std::flush;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ASSERT_EQ(fs::file_size(Live()), static_cast<std::uintmax_t>(i + 1) * 64 * 1024) << "the download was touched";
    }
  }
  const std::string download = ReadFile(Live());
  // Once the writes stop, the watchdog keeps the whole download as the backup and puts the stub
  // back.
  ASSERT_TRUE(WaitFor([&] { return ReadFile(Live()) == ReadFile(stub_); }));
  EXPECT_EQ(ReadFile(Backup()), download);
  installer.StopWatchdog();
}

TEST_F(StubInstallerTest, WatchdogNeedsAnInstalledStub) {
  StubInstaller installer(Config());
  // Without a prior Install there is no stub to watch, and StartWatchdog throws lomund::Error.
  EXPECT_THROW(installer.StartWatchdog(), lomund::Error);
}

TEST_F(StubInstallerTest, RestoreWhileTheStubRuns) {
  lomund::test::WriteFakeResolver(Live());
  const std::string resolver = ReadFile(Live());
  // /bin/sleep as the stub makes the installed file a program that can run. It must be at most 1
  // MiB, the size taken as a stub.
  fs::copy_file("/bin/sleep", stub_, fs::copy_options::overwrite_existing);
  ASSERT_LE(fs::file_size(stub_), kMiB);
  StubInstaller installer(Config());
  installer.Install();

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string live = Live().string();
    ::execl(live.c_str(), "yt-dlp.exe", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Restoring waits until the child's /proc exe link names the live path, that is, until the stub
  // is running from it.
  ASSERT_TRUE(WaitFor([&] { return fs::read_symlink("/proc/" + std::to_string(child) + "/exe") == Live(); }));
  installer.Restore();
  EXPECT_EQ(ReadFile(Live()), resolver);
  // Restore succeeds while the live file is executing, and the child runs on: WNOHANG returning 0
  // means it has not exited.
  EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), 0) << "the running stub ended";
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST_F(StubInstallerTest, ASymlinkedResolverIsReplacedNotWrittenThrough) {
  const fs::path elsewhere = root_ / "elsewhere" / "yt-dlp.exe";
  fs::create_directories(elsewhere.parent_path());
  lomund::test::WriteFakeResolver(elsewhere);
  const std::string resolver = ReadFile(elsewhere);
  // The live name is a symlink to a resolver outside the tools folder.
  fs::create_symlink(elsewhere, Live());
  {
    StubInstaller installer(Config());
    installer.Install();
    // Install replaces the link itself: the target keeps its content, and the live name is no
    // longer a link.
    EXPECT_EQ(ReadFile(elsewhere), resolver);
    EXPECT_FALSE(fs::is_symlink(Live()));
    installer.Restore();
  }
  EXPECT_EQ(ReadFile(elsewhere), resolver);
  // After Restore, both the outside file and the live name hold the resolver.
  EXPECT_EQ(ReadFile(Live()), resolver);
}

}  // namespace
