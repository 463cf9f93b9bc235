#include "restore_mode.h"

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "executable_directory.h"
#include "lomund/daemon/stub_installer.h"
#include "lomund/log.h"
#include "lomund/platform/sys/user_runtime_dir.h"
#include "lomund/utf.h"
#include "stub_source.h"

namespace lomund::ui {
namespace {

namespace fs = std::filesystem;

constexpr char kRestoreLogName[] = "lomund-restore.log";

// The per-user runtime folder, so that no other user can aim the truncating
// open at our files; the program's folder when there is none.
void OpenRestoreLog() {
  fs::path folder = platform::UserRuntimeDir();
  if (folder.empty()) folder = ExecutableDirectory();
  OpenLogFile(Utf8ToWide((folder / kRestoreLogName).string()));
}

// Removes what the stub left, and the preserved copy once VRChat's resolver is
// back. A live file between the stub's and the resolver's sizes may be a
// download in progress, so the copy stays then: it may be the only good one.
void TidyUp(const fs::path& tools_folder) {
  std::error_code ignored;
  if (!fs::is_directory(tools_folder, ignored)) return;
  const bool resolver_back = daemon::LooksLikeResolver(tools_folder / "yt-dlp.exe");
  for (const char* name : {"lomund-stub.cfg", "lomund-stub.log", "lomund-stub.state"}) {
    fs::remove(tools_folder / name, ignored);
  }
  if (resolver_back) {
    fs::remove(tools_folder / "yt-dlp-lomund-orig.exe", ignored);
  } else {
    LOMUND_LOG_WARN("keeping the preserved original, the live resolver is still ours");
  }
}

}  // namespace

int RunRestoreMode(int argc, char** argv) {
  bool restore = false;
  std::optional<std::string> tools_dir;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--restore-vrchat") {
      restore = true;
    } else if (argument == "--tools-dir" && i + 1 < argc) {
      tools_dir = argv[++i];
    }
  }
  if (!restore) return -1;

  OpenRestoreLog();
  try {
    const fs::path tools_folder = tools_dir ? fs::path(*tools_dir) : daemon::DefaultToolsDirectory();
    daemon::StubInstaller installer(
        daemon::StubInstallerConfig{tools_folder, FindStubSource(ExecutableDirectory()), 1000, "", true});
    installer.RemoveLeftoverCopies();
    installer.Restore();
    installer.RecoverFromPreviousRun();
    TidyUp(tools_folder);
    LOMUND_LOG_INFO("VRChat's resolver is back in place");
  } catch (const std::exception& error) {
    LOMUND_LOG_ERROR("{}", error.what());
  }
  return 0;
}

}  // namespace lomund::ui
