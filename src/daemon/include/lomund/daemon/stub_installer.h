#pragma once
// Puts lomund-stub in the place of VRChat's resolver "yt-dlp.exe" in VRChat's
// Tools folder, keeps VRChat's resolver beside it, watches that VRChat does
// not silently replace the stub, and puts the resolver back.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

namespace lomund::daemon {

struct StubInstallerConfig {
  std::filesystem::path tools_directory;  // empty: DefaultToolsDirectory()
  std::filesystem::path stub_source;      // the stub program to copy
  std::uint64_t watchdog_interval_ms = 1000;
  std::string pipe;  // written into the stub's configuration; empty leaves the line out
  bool log = true;
};

// VRChat's Tools folder in its prefix's LocalAppDataLow; empty when not found.
std::filesystem::path DefaultToolsDirectory();
// The file's size; 0 when it cannot be read.
std::uint64_t FileSize(const std::filesystem::path& path);
// At least 5 MiB: VRChat's resolver.
bool LooksLikeResolver(const std::filesystem::path& path);
// 1 byte to 1 MiB: the stub.
bool LooksLikeStub(const std::filesystem::path& path);

class StubInstaller {
 public:
  explicit StubInstaller(StubInstallerConfig config);
  ~StubInstaller();
  StubInstaller(const StubInstaller&) = delete;
  StubInstaller& operator=(const StubInstaller&) = delete;

  // Throws on every refusal and on file-system errors.
  void Install();
  // Restores when a previous run left its marker; true when it did.
  bool RecoverFromPreviousRun();
  // Puts VRChat's resolver back; throws only when copying it back fails.
  void Restore();
  // Removes the temporary copies that an interrupted install, restore or
  // watchdog round left in the Tools folder, and only those.
  void RemoveLeftoverCopies();
  void StartWatchdog();
  void StopWatchdog();

 private:
  bool StubInPlace() const;
  void WriteStubConfig();
  void Watch();

  StubInstallerConfig config_;
  std::filesystem::path live_;
  std::filesystem::path backup_;
  std::filesystem::path state_path_;
  bool installed_ = false;
  std::atomic<bool> watching_{false};
  std::atomic<std::uint32_t> reapplied_{0};
  std::thread watchdog_;
};

}  // namespace lomund::daemon
