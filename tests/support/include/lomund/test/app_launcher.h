#pragma once
// lomund-ui as a program for a test. Each launcher gives its program folders
// of its own (XDG_CONFIG_HOME seeded with no STUN server, XDG_DATA_HOME,
// XDG_RUNTIME_DIR, XDG_STATE_HOME, TMPDIR), VRChat's prefix at a Tools fixture, a pipe and an
// RTSP port of its own, the signal server the test names (or none, which also
// means no update check), the run's X display and no session bus. Two
// launchers in one test are two users' programs side by side.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lomund/test/helper_process.h"
#include "lomund/test/process.h"
#include "lomund/test/temp_dir.h"
#include "lomund/test/vrchat_tools.h"

namespace lomund::test {

// One "RESOLVE <link>" over the resolve pipe `pipe`, as the stub asks; the
// answer line without its line feed, or empty when none came.
std::string AskResolve(const std::string& pipe, const std::string& link);

struct AppOptions {
  std::filesystem::path program;  // empty: the build's lomund-ui
  std::uint16_t rtsp_port = 0;  // 0: any free port
  std::string signal_url;       // "--signal"; empty: none
  bool install_stub = false;    // false adds "--no-stub"
  bool default_pipe = false;    // no "--pipe": the default pipe in its runtime folder
  std::vector<std::string> arguments;  // after the launcher's own
  // Environment changes on top of the launcher's own (LOMUND_LOG, say).
  std::map<std::string, std::optional<std::string>> env;
};

class AppLauncher {
 public:
  explicit AppLauncher(AppOptions options = {});
  // Ends a program still running (the whole process group).
  ~AppLauncher();
  AppLauncher(const AppLauncher&) = delete;
  AppLauncher& operator=(const AppLauncher&) = delete;

  // Runs the program to its end (killed after `timeout`).
  ProcessResult Run(std::chrono::milliseconds timeout) const;
  // Starts it in the background (again once it has ended).
  void Start();
  pid_t pid() const;
  // The exit code once it has ended by itself within `timeout`; -1 when a
  // signal ended it; nothing while it still runs.
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout);

  // The log file lomund-ui keeps beside itself for this instance.
  std::filesystem::path LogFile() const;
  // Waits until the log holds `text`.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const;
  // Waits until this instance serves its single-instance socket: it has
  // started and shows its window.
  bool WaitUntilServing(std::chrono::milliseconds timeout) const;
  std::filesystem::path ShowSocket() const;
  // The socket of its resolve pipe.
  const std::string& PipeSocket() const { return pipe_; }

  // AskResolve over its pipe.
  std::string Resolve(const std::string& link) const { return AskResolve(pipe_, link); }

  VRChatTools& tools() { return tools_; }

 private:
  AppOptions options_;
  TempDir dir_;
  VRChatTools tools_;
  std::string pipe_;
  std::map<std::string, std::optional<std::string>> env_;
  std::optional<HelperProcess> running_;
  std::optional<int> exit_code_;

  std::vector<std::string> Command() const;
  // The pipe name as the program takes it, which its instance key holds.
  std::string PipeName() const;
};

// The first "rtspt://..." address in a resolve answer, as the "rtsp://" URL
// ffmpeg plays (over TCP); empty when the answer holds none.
std::string PlayableRtspUrl(const std::string& answer);

}  // namespace lomund::test
