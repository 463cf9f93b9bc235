/*
 * Swaps the resolver executable in the game's Tools directory for a stub and later puts it back,
 * telling the two apart by size alone. Install keeps the live resolver as a backup, writes a state
 * marker and the stub's configuration, and then copies the stub in. Restore undoes this, and
 * RecoverFromPreviousRun calls it when a marker is found. While the stub is installed, a watchdog
 * thread checks the live file at intervals; once a replacement has kept still for a round, it
 * keeps that file as the backup and puts the stub back. The destructor stops the watchdog before
 * restoring.
 */
#include "lomund/daemon/stub_installer.h"

#include <sys/stat.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <system_error>

#include "lomund/error.h"
#include "lomund/log.h"
#include "lomund/platform/sys/vrchat_prefix.h"
#include "replace_file.h"

namespace lomund::daemon {
namespace {

namespace fs = std::filesystem;

// Sizes from 1 MiB up to 5 MiB are neither a stub nor a resolver, and Install refuses such a file.
constexpr std::uint64_t kResolverMinimum = 5 * 1024 * 1024;
constexpr std::uint64_t kStubMaximum = 1024 * 1024;
constexpr char kConfigName[] = "lomund-stub.cfg";
// The configuration may name a pipe with its access token: owner only.
constexpr mode_t kConfigMode = 0600;
// The state marker holds only a path, so others may read it.
constexpr mode_t kStateMode = 0644;

// What the watchdog saw of a file that is not the stub.
struct FileStamp {
  std::uint64_t size = 0;
  timespec modified{};
  // Equal only when the size and the modification time match down to the nanosecond.
  bool operator==(const FileStamp& other) const {
    return size == other.size && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec;
  }
};

std::optional<FileStamp> Stamp(const fs::path& path) {
  struct stat status {};
  // Empty when the file cannot be stat'ed, for example when it does not exist.
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(status.st_size), status.st_mtim};
}

}  // namespace

fs::path DefaultToolsDirectory() {
  // The directory is looked up ignoring case, under the user's LocalAppDataLow folder.
  return platform::FindPathIgnoringCase(platform::LocalAppDataLow(), "VRChat/VRChat/Tools");
}

std::uint64_t FileSize(const fs::path& path) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(path, error);
  // Any error gives 0, so a missing file counts as neither a stub nor a resolver.
  return error ? 0 : size;
}

bool LooksLikeResolver(const fs::path& path) { return FileSize(path) >= kResolverMinimum; }

bool LooksLikeStub(const fs::path& path) {
  const std::uint64_t size = FileSize(path);
  // The lower bound keeps an empty or missing file from counting as a stub.
  return size >= 1 && size <= kStubMaximum;
}

StubInstaller::StubInstaller(StubInstallerConfig config) : config_(std::move(config)) {
  if (config_.tools_directory.empty()) config_.tools_directory = DefaultToolsDirectory();
  // Fails when the default lookup found nothing either.
  LOMUND_CHECK(!config_.tools_directory.empty(), "could not determine VRChat's Tools directory");
  live_ = config_.tools_directory / "yt-dlp.exe";
  backup_ = config_.tools_directory / "yt-dlp-lomund-orig.exe";
  state_path_ = config_.tools_directory / "lomund-stub.state";
}

StubInstaller::~StubInstaller() {
  // The watchdog stops first, so it cannot copy the stub back in after the restore. Errors are
  // only logged here, because an exception leaving a destructor would end the program.
  StopWatchdog();
  if (!installed_) return;
  try {
    Restore();
  } catch (const std::exception& error) {
    LOMUND_LOG_WARN("could not restore VRChat's resolver: {}", error.what());
  }
}

void StubInstaller::Install() {
  std::error_code ignored;
  LOMUND_CHECK(std::filesystem::is_directory(config_.tools_directory, ignored),
               "VRChat's Tools directory does not exist at {}", config_.tools_directory.string());
  LOMUND_CHECK(std::filesystem::exists(config_.stub_source, ignored), "the stub binary was not found at {}",
               config_.stub_source.string());
  LOMUND_CHECK(std::filesystem::exists(live_, ignored),
               "yt-dlp.exe is not present in {} - launch VRChat once so it downloads the resolver",
               config_.tools_directory.string());
  // A resolver is preserved, a file of neither size is refused, and an existing stub is accepted
  // only when a backup already lies beside it.
  if (LooksLikeResolver(live_)) {
    CopyReplacing(live_, backup_);
    LOMUND_LOG_INFO("preserved VRChat's resolver ({} MB)", FileSize(backup_) >> 20);
  } else if (!LooksLikeStub(live_)) {
    LOMUND_FAIL("yt-dlp.exe is {} bytes, which is neither a stub nor a plausible resolver. Refusing to guess.",
                FileSize(live_));
  } else {
    LOMUND_CHECK(std::filesystem::exists(backup_, ignored),
                 "yt-dlp.exe looks like our stub but there is no preserved original beside it. Delete it and let "
                 "VRChat download a fresh resolver.");
    LOMUND_LOG_DEBUG("stub already in place; keeping the existing preserved original");
  }
  // Checked before anything is written, so Restore will have a real resolver to put back.
  LOMUND_CHECK(LooksLikeResolver(backup_), "the preserved original is {} bytes, which is not a real resolver",
               FileSize(backup_));
  try {
    // The marker is written before the stub goes in, so a crash after the copy still leaves it for
    // RecoverFromPreviousRun.
    WriteReplacing(state_path_, "lomund-stub-installed\r\n" + backup_.string() + "\r\n", kStateMode);
  } catch (const fs::filesystem_error&) {
    // Only the marker's presence matters; a start after a crash without it
    // simply finds the stub in place and keeps the preserved original.
  }
  // The configuration goes in before the stub, so the stub's first run can find it.
  WriteStubConfig();
  CopyReplacing(config_.stub_source, live_);
  LOMUND_CHECK(LooksLikeStub(live_), "the stub does not appear to be in place after installing: {} is {} bytes",
               live_.string(), FileSize(live_));
  installed_ = true;
  LOMUND_LOG_INFO("installed the stub into {}", config_.tools_directory.string());
}

bool StubInstaller::RecoverFromPreviousRun() {
  std::error_code ignored;
  // Without a marker nothing is touched. Exceptions from Restore reach the caller.
  if (!fs::exists(state_path_, ignored)) return false;
  LOMUND_LOG_WARN(
      "a previous run left the stub installed - it did not shut down cleanly. Restoring VRChat's resolver before "
      "doing anything else.");
  Restore();
  return true;
}

void StubInstaller::Restore() {
  std::error_code ignored;
  // The live file is touched only when it has a stub's size; any other file stays as it is.
  if (StubInPlace()) {
    if (LooksLikeResolver(backup_)) {
      CopyReplacing(backup_, live_);
      LOMUND_LOG_INFO("restored VRChat's resolver");
    } else {
      // With no usable backup the stub is deleted, leaving no resolver in place.
      fs::remove(live_, ignored);
      LOMUND_LOG_WARN("removed the stub but found no usable original; VRChat will download a fresh resolver on next launch");
    }
  } else if (fs::exists(live_, ignored)) {
    LOMUND_LOG_DEBUG("yt-dlp.exe is not our stub; VRChat has already replaced it");
  }
  // The marker and the configuration go on every path; the backup stays.
  fs::remove(state_path_, ignored);
  fs::remove(config_.tools_directory / kConfigName, ignored);
  installed_ = false;
}

void StubInstaller::RemoveLeftoverCopies() {
  // Covers all four files the installer writes, and logs each name the clean-up reports.
  for (const fs::path& replaced : {live_, backup_, state_path_, config_.tools_directory / kConfigName}) {
    for (const std::string& name : RemoveReplacementLeftovers(replaced)) {
      LOMUND_LOG_INFO("removed {}, left by an interrupted copy", name);
    }
  }
}

void StubInstaller::StartWatchdog() {
  LOMUND_CHECK(installed_, "the watchdog has nothing to watch until the stub is installed");
  // The exchange turns a second call into a no-op while the watchdog runs.
  if (watching_.exchange(true)) return;
  watchdog_ = std::thread([this] { Watch(); });
}

void StubInstaller::StopWatchdog() {
  // The join can wait up to one watchdog interval, because the thread notices the flag only after
  // its sleep.
  if (watching_.exchange(false) && watchdog_.joinable()) watchdog_.join();
}

bool StubInstaller::StubInPlace() const {
  std::error_code ignored;
  return fs::exists(live_, ignored) && LooksLikeStub(live_);
}

void StubInstaller::WriteStubConfig() {
  const fs::path path = config_.tools_directory / kConfigName;
  std::string text = "# Written by the lomund daemon. Removed when it shuts down.\r\n";
  // The pipe line is written only when a pipe is set.
  if (!config_.pipe.empty()) text += "pipe=" + config_.pipe + "\r\n";
  text += "original=yt-dlp-lomund-orig.exe\r\n";
  text += config_.log ? "log=1\r\n" : "log=0\r\n";
  try {
    WriteReplacing(path, text, kConfigMode);
  } catch (const fs::filesystem_error&) {
    LOMUND_LOG_WARN(
        "could not write {}; the stub will run on its compiled-in defaults with logging off, which makes any failure "
        "invisible",
        path.string());
  }
}

void StubInstaller::Watch() {
  LOMUND_LOG_DEBUG("watching {}", live_.string());
  // A file other than the stub is only acted on once it has kept its size
  // and modification time for a whole round: VRChat may still be writing it.
  std::optional<FileStamp> previous;
  while (watching_.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(config_.watchdog_interval_ms));
    // Checked again after the sleep, so a stop during it copies nothing.
    if (!watching_.load()) break;
    if (StubInPlace()) {
      // A stub in place resets the stability check.
      previous.reset();
      continue;
    }
    const std::optional<FileStamp> now = Stamp(live_);
    // A new or changed stamp is recorded and given another round. Example: a 6 MB file seen with
    // the same stamp in two rounds in a row is acted on in the second. A missing file skips the
    // wait and gets the stub at once.
    if (now && now != previous) {
      previous = now;
      continue;
    }
    previous.reset();
    // Only a resolver-sized file replaces the backup, so an odd or half-written file never
    // overwrites it.
    if (now && LooksLikeResolver(live_)) {
      try {
        CopyReplacing(live_, backup_);
      } catch (const fs::filesystem_error&) {
        // The stub goes back in any case; the older preserved copy stays.
      }
    }
    WriteStubConfig();
    try {
      CopyReplacing(config_.stub_source, live_);
      // The count grows only when the copy succeeds.
      LOMUND_LOG_INFO("VRChat replaced the stub; re-applied (#{})", ++reapplied_);
    } catch (const fs::filesystem_error& error) {
      LOMUND_LOG_WARN("could not re-apply the stub: {}", error.code().message());
    }
  }
}

}  // namespace lomund::daemon
