#pragma once
// The Windows stub as VRChat under Proton meets it: a Tools folder holding the
// real lomund-stub.exe as yt-dlp.exe beside a Windows fake of VRChat's own
// resolver, called by a Windows program that starts it as a video player does.
// Runs in the Wine prefix that scripts/test makes for each run.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lomund/test/vrchat_tools.h"

namespace lomund::test {

inline constexpr char kWineCallerInput[] = "caller's standard input\n";
inline constexpr char kWineOriginalStderr[] = "fake original stderr\n";
inline constexpr int kWineOriginalExit = 7;

// True when the run has a Wine prefix to use.
bool HaveWinePrefix();
// The "Z:\..." path under which Wine programs see a native absolute path.
std::string WindowsPath(const std::filesystem::path& path);

struct CallerResult {
  std::string exit_code;  // the called program's, or "not started <error>"
  std::string out;        // what it printed on standard output
  std::string err;        // and on standard error
  std::vector<long> first_line_us;  // per run: CreateProcessW to the first line feed
};

class WineTools {
 public:
  WineTools();

  const std::filesystem::path& dir() const { return tools_.dir(); }
  // Writes lomund-stub.cfg (mode 0600: it can carry the pipe's token).
  void WriteConfig(const std::vector<std::string>& lines) const;
  // The command line a video player gives: the quoted stub path, a blank,
  // then `tail` (UTF-8) as it stands.
  std::string StubCommandLine(const std::string& tail) const;
  // The same for starting the fake original directly.
  std::string OriginalCommandLine(const std::string& tail) const;
  // Runs the command line through the Windows caller, `runs` times.
  CallerResult Call(const std::string& command_line, int runs = 1) const;
  // The raw command line the fake original recorded in the last Call;
  // nullopt when it did not run.
  std::optional<std::string> OriginalCommandLineSeen() const;
  // The stub's log: whole text, and lines without their time stamps.
  std::string LogText() const;
  std::vector<std::string> LogLines() const;

 private:
  StubTools tools_;
};

}  // namespace lomund::test
