/*
 * Runs restore mode in a child process through restore_mode_probe, with its own runtime folder and
 * the fixture's prefix, and checks what remains in the Tools folder and in the restore log. Run
 * collects the child's first output line and the log text. The cases cover which leftovers go and
 * when the preserved copy is kept with a warning. They also cover a missing option, a missing or
 * valueless --tools-dir, the log threshold, a failed copy back and a symlinked log path.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lomund/test/process.h"
#include "lomund/test/temp_dir.h"
#include "lomund/test/vrchat_tools.h"

namespace {

namespace fs = std::filesystem;
using lomund::test::kMiB;
using lomund::test::ReadFile;
using lomund::test::VRChatTools;

constexpr char kKeepWarning[] = "keeping the preserved original, the live resolver is still ours";
constexpr char kBackInfo[] = "VRChat's resolver is back in place";

// One run of restore mode in a child, as lomund-ui's main starts it, with its
// own runtime folder and the fixture as VRChat's prefix.
struct RestoreRun {
  std::string result;  // what RunRestoreMode returned
  std::string log;     // the restore log, "(none)" when it was not made
};

class RestoreModeTest : public ::testing::Test {
 protected:
  // log_level goes into LOMUND_LOG. A non-empty shell_prefix runs the probe through /bin/sh -c so
  // that commands such as ulimit apply to it. exec makes the probe replace the shell, and each
  // argument is wrapped in single quotes.
  RestoreRun Run(std::vector<std::string> arguments, std::optional<std::string> log_level = std::nullopt,
                 const std::string& shell_prefix = "") {
    lomund::test::ProcessOptions options;
    options.env["XDG_RUNTIME_DIR"] = runtime_.path().string();
    options.env["LOMUND_VRCHAT_PREFIX"] = tools_.prefix().string();
    options.env["LOMUND_LOG"] = log_level;
    std::vector<std::string> argv{lomund::test::BuildPath("tests/ui_app/restore_mode_probe")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    if (!shell_prefix.empty()) {
      std::string command = shell_prefix + " exec";
      for (const std::string& argument : argv) command += " '" + argument + "'";
      argv = {"/bin/sh", "-c", command};
    }
    const lomund::test::ProcessResult process = lomund::test::RunProcess(argv, options);
    // The probe itself always exits 0 after printing. Only the first output line, RunRestoreMode's
    // result, is kept.
    EXPECT_EQ(process.exit_code, 0) << process.err;
    const fs::path log = LogPath();
    return {process.out.substr(0, process.out.find('\n')), fs::exists(log) ? ReadFile(log) : "(none)"};
  }
  fs::path LogPath() const { return runtime_ / "lomund/lomund-restore.log"; }
  std::vector<std::string> ToolsArguments() const { return {"--restore-vrchat", "--tools-dir", tools_.tools().string()}; }

  lomund::test::TempDir runtime_;
  VRChatTools tools_;
};

// files_after must list the names in the order the listing is walked. These rows give that as byte
// order, so ".yt-dlp.exe.Zz9-y8" comes before ".yt-dlp.exe.Zz9Yy" because '-' sorts before 'Y'.
struct FixtureCase {
  const char* name;
  // Prepares the Tools folder; returns the bytes yt-dlp.exe must hold after.
  std::function<std::optional<std::string>(VRChatTools&)> prepare;
  std::vector<std::string> files_after;
  const char* warning;  // expected in the log, or null for none
};

// Only a stub is replaced, and only a resolver copy is removed. A live file that is neither, like
// the 3 MiB one, keeps the preserved copy and logs kKeepWarning. A stub with nothing to put back
// is deleted, with the same warning.
TEST_F(RestoreModeTest, FixtureTable) {
  const FixtureCase cases[] = {
      {"stub with a preserved resolver and the three stub files",
       [](VRChatTools& t) { return std::optional(t.PutInstalledState()); }, {"yt-dlp.exe"}, nullptr},
      {"resolver already back: the preserved copy goes",
       [](VRChatTools& t) {
         t.PutInstalledState();
         return std::optional(t.PutResolver(t.Live()));
       },
       {"yt-dlp.exe"}, nullptr},
      {"a 3 MiB live file may be a download: the copy stays",
       [](VRChatTools& t) {
         t.PutInstalledState();
         VRChatTools::PutSparse(t.Live(), "half a download", 3 * kMiB);
         return std::optional(ReadFile(t.Live()));
       },
       {"yt-dlp-lomund-orig.exe", "yt-dlp.exe"}, kKeepWarning},
      {"copies a kill cut short go; names that only look like them stay",
       [](VRChatTools& t) {
         const std::string resolver = t.PutInstalledState();
         VRChatTools::PutSparse(t.tools() / ".yt-dlp-lomund-orig.exe.a1B2c3", "half a resolver", 6 * kMiB);
         for (const char* name : {".yt-dlp.exe.Zz9Yy8", ".lomund-stub.cfg.000000", ".lomund-stub.state.qWeRtY",
                                  ".yt-dlp.exe.Zz9Yy", ".yt-dlp.exe.Zz9-y8", "yt-dlp.exe.Zz9Yy8"}) {
           lomund::test::WriteFile(t.tools() / name, "a file");
         }
         return std::optional(resolver);
       },
       {".yt-dlp.exe.Zz9-y8", ".yt-dlp.exe.Zz9Yy", "yt-dlp.exe", "yt-dlp.exe.Zz9Yy8"}, nullptr},
      {"stub without a preserved copy is deleted",
       [](VRChatTools& t) {
         t.PutInstalledState();
         fs::remove(t.Preserved());
         return std::optional<std::string>();
       },
       {}, kKeepWarning},
  };
  for (const FixtureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is emptied before each case, so no row sees files from the previous one.
    for (const auto& entry : fs::directory_iterator(tools_.tools())) fs::remove_all(entry.path());
    const std::optional<std::string> live_after = c.prepare(tools_);
    const RestoreRun run = Run(ToolsArguments());
    EXPECT_EQ(run.result, "0");
    std::vector<std::string> files;
    for (const auto& [name, description] : tools_.Listing()) files.push_back(name);
    EXPECT_EQ(files, c.files_after);
    if (live_after) {
      EXPECT_TRUE(ReadFile(tools_.Live()) == *live_after) << "yt-dlp.exe is not byte-identical";
    }
    // Only kKeepWarning is searched for; c.warning just marks whether it is expected. No run may
    // log "error".
    EXPECT_EQ(run.log.find(kKeepWarning) != std::string::npos, c.warning != nullptr) << run.log;
    EXPECT_EQ(run.log.find("error"), std::string::npos) << run.log;
  }
}

// A Tools folder that does not exist counts as nothing to restore. Nothing under the prefix
// changes, yet the info line still says the resolver is back.
TEST_F(RestoreModeTest, MissingToolsFolderTouchesNothing) {
  const std::string resolver = tools_.PutInstalledState();
  const auto before = lomund::test::TreeListing(tools_.prefix());
  const RestoreRun run = Run({"--restore-vrchat", "--tools-dir", (tools_.prefix() / "no/such/Tools").string()}, "info");
  EXPECT_EQ(run.result, "0");
  EXPECT_EQ(lomund::test::TreeListing(tools_.prefix()), before);
  EXPECT_NE(run.log.find(kBackInfo), std::string::npos) << run.log;
}

// Without the restore option, RunRestoreMode returns -1 and creates no runtime folder or log,
// whatever other options are passed.
TEST_F(RestoreModeTest, WithoutTheOptionNothingHappens) {
  const std::string resolver = tools_.PutInstalledState();
  const auto before = tools_.Listing();
  const RestoreRun run = Run({"--tools-dir", tools_.tools().string(), "--debug-log"});
  EXPECT_EQ(run.result, "-1");
  EXPECT_EQ(run.log, "(none)");
  EXPECT_FALSE(fs::exists(runtime_ / "lomund"));
  EXPECT_EQ(tools_.Listing(), before);
}

// A --tools-dir with no value after it is ignored, and the prefix's Tools folder is restored
// instead.
TEST_F(RestoreModeTest, ToolsDirAsLastArgumentFallsBackToThePrefix) {
  const std::string resolver = tools_.PutInstalledState();
  const RestoreRun run = Run({"--restore-vrchat", "--tools-dir"});
  EXPECT_EQ(run.result, "0");
  EXPECT_EQ(tools_.Listing().size(), 1u);
  EXPECT_TRUE(ReadFile(tools_.Live()) == resolver);
}

// The default threshold hides the info line and "info" shows it. The state is put back before the
// second run because the first run restored it.
TEST_F(RestoreModeTest, InfoLineOnlyWhenTheThresholdAllowsIt) {
  tools_.PutInstalledState();
  EXPECT_EQ(Run(ToolsArguments()).log.find(kBackInfo), std::string::npos);
  tools_.PutInstalledState();
  const RestoreRun run = Run(ToolsArguments(), "info");
  EXPECT_NE(run.log.find(kBackInfo), std::string::npos) << run.log;
  EXPECT_NE(run.log.find("restored VRChat's resolver"), std::string::npos) << run.log;
}

TEST_F(RestoreModeTest, FailedRestoreIsLoggedAndKeepsTheMarker) {
  tools_.PutInstalledState();
  // The copy back cannot be written past this size limit (SIGXFSZ ignored,
  // so the write fails with EFBIG), as on a full disk.
  const RestoreRun run = Run(ToolsArguments(), std::nullopt, "trap '' XFSZ; ulimit -f 1024;");
  // Restore mode still returns 0 when the copy back fails. The error is logged, the marker and the
  // preserved copy stay, and the live file keeps its 200 KiB size instead of becoming a cut-off
  // copy.
  EXPECT_EQ(run.result, "0");
  EXPECT_NE(run.log.find("error"), std::string::npos) << run.log;
  EXPECT_NE(run.log.find("cannot replace"), std::string::npos) << run.log;
  EXPECT_TRUE(fs::exists(tools_.State()));
  EXPECT_TRUE(fs::exists(tools_.Preserved()));
  EXPECT_EQ(fs::file_size(tools_.Live()), 200 * 1024u);
  // The next run, without the limit, finishes the job.
  Run(ToolsArguments());
  // Only the 6 MiB resolver is left.
  EXPECT_EQ(tools_.Listing().size(), 1u);
  EXPECT_TRUE(fs::file_size(tools_.Live()) == 6 * kMiB);
}

// The log path is a symlink to another file inside an owner-only folder. The run must leave that
// file unchanged and still restore the resolver.
TEST_F(RestoreModeTest, LogIsNeverOpenedThroughASymlink) {
  tools_.PutInstalledState();
  fs::create_directory(runtime_ / "lomund");
  fs::permissions(runtime_ / "lomund", fs::perms::owner_all);
  const fs::path victim = runtime_ / "victim";
  lomund::test::WriteFile(victim, "someone else's file\n");
  fs::create_symlink(victim, LogPath());
  const RestoreRun run = Run(ToolsArguments(), "info");
  EXPECT_EQ(ReadFile(victim), "someone else's file\n");
  EXPECT_EQ(tools_.Listing().size(), 1u);
}

}  // namespace
