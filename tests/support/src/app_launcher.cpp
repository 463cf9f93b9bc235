#include "lomund/test/app_launcher.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <stdexcept>
#include <thread>

#include "lomund/platform/pipe/local_pipe.h"
#include "lomund/test/wait.h"
#include "lomund/ui/single_instance.h"

namespace lomund::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// XDG folders must be private to the user, as a login session makes them.
fs::path PrivateFolder(const fs::path& path) {
  fs::create_directories(path);
  // Setting owner_all replaces any existing bits, so the folder ends as 0700 with nothing for
  // group or others, even if it existed before.
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

}  // namespace

AppLauncher::AppLauncher(AppOptions options)
    : options_(std::move(options)),
      pipe_(options_.default_pipe ? (dir_ / "runtime/lomund/lomund").string()
                                  : (PrivateFolder(dir_ / "pipes") / "resolve").string()) {
  const fs::path config_home = PrivateFolder(dir_ / "config");
  PrivateFolder(config_home / "Lomund");
  // Tests never ask a public STUN server.
  WriteFile(config_home / "Lomund/Lomund.conf", "[network]\nstun=none\n");
  env_ = {
      {"XDG_CONFIG_HOME", config_home.string()},
      {"XDG_DATA_HOME", PrivateFolder(dir_ / "data").string()},
      {"XDG_RUNTIME_DIR", PrivateFolder(dir_ / "runtime").string()},
      {"XDG_STATE_HOME", PrivateFolder(dir_ / "state").string()},
      {"TMPDIR", PrivateFolder(dir_ / "tmp").string()},
      {"LOMUND_VRCHAT_PREFIX", tools_.prefix().string()},
      {"QT_QPA_PLATFORM", "xcb"},
      // No session bus: libdbus would otherwise try to start one for the display.
      {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
  };
  // Entries from options_.env override the defaults above; a nullopt value makes Start unset that
  // variable through env -u.
  for (const auto& [name, value] : options_.env) env_[name] = value;
}

AppLauncher::~AppLauncher() {
  running_.reset();
  std::error_code ignored;
  fs::remove(LogFile(), ignored);
}

std::vector<std::string> AppLauncher::Command() const {
  const std::string program =
      options_.program.empty() ? BuildPath("apps/lomund-ui/lomund-ui") : options_.program.string();
  std::vector<std::string> command = {program, "--rtsp-port",
                                      std::to_string(options_.rtsp_port), "--signal", options_.signal_url};
  // Without --pipe the program picks its default name, which is why PipeName then reports
  // kDefaultPipeName rather than pipe_.
  if (!options_.default_pipe) command.insert(command.end(), {"--pipe", pipe_});
  if (!options_.install_stub) command.push_back("--no-stub");
  command.insert(command.end(), options_.arguments.begin(), options_.arguments.end());
  return command;
}

std::string AppLauncher::PipeName() const {
  return options_.default_pipe ? platform::pipe::kDefaultPipeName : pipe_;
}

ProcessResult AppLauncher::Run(std::chrono::milliseconds timeout) const {
  ProcessOptions run;
  run.env = env_;
  run.timeout = timeout;
  return RunProcess(Command(), run);
}

void AppLauncher::Start() {
  // A restart is refused only while no exit code has been recorded; once WaitForExit has seen the
  // process end, running_ may be replaced.
  if (running_ && !exit_code_) throw std::logic_error("lomund-ui still runs");
  // env(1) sets the environment and execs the program, which keeps the pid.
  // Its options (-u) go before the assignments.
  std::vector<std::string> argv = {"/usr/bin/env"};
  for (const auto& [name, value] : env_) {
    if (!value) argv.insert(argv.end(), {"-u", name});
  }
  for (const auto& [name, value] : env_) {
    if (value) argv.push_back(name + "=" + *value);
  }
  const std::vector<std::string> command = Command();
  argv.insert(argv.end(), command.begin(), command.end());
  // Clearing the old code makes WaitForExit poll the new process instead of returning the earlier
  // result.
  exit_code_.reset();
  running_.emplace(argv, false);
}

pid_t AppLauncher::pid() const { return running_ ? running_->pid() : -1; }

std::optional<int> AppLauncher::WaitForExit(std::chrono::milliseconds timeout) {
  // A recorded code is returned again without calling waitpid; with nothing started the result is
  // nullopt.
  if (exit_code_ || !running_) return exit_code_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(running_->pid(), &status, WNOHANG);
    if (done == running_->pid()) break;
    // A result of 0 (still running under WNOHANG) and EINTR both keep polling; any other error,
    // such as ECHILD, gives up with nullopt.
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
  // A process ended by a signal reports -1, not the signal number.
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return exit_code_;
}

fs::path AppLauncher::LogFile() const {
  // The key combines the RTSP port and the pipe name, so launchers differing in either write
  // separate logs.
  return dir_ / "state/lomund" / ("lomund-ui-" + ui::MakeInstanceKey(options_.rtsp_port, PipeName()) + ".log");
}

bool AppLauncher::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitUntil(
      [&] {
        // Because WaitUntil itself checks every 1 ms, this sleep spaces the file reads at least 50
        // ms apart.
        std::this_thread::sleep_for(50ms);
        std::error_code missing;
        // The error_code form returns false instead of throwing while the state folder does not
        // yet exist.
        return fs::exists(LogFile(), missing) && ReadFile(LogFile()).find(text) != std::string::npos;
      },
      timeout);
}

fs::path AppLauncher::ShowSocket() const {
  const std::string key = ui::MakeInstanceKey(options_.rtsp_port, PipeName());
  return dir_ / "runtime/lomund" / ("Lomund.ShowExistingWindow." + key + ".sock");
}

bool AppLauncher::WaitUntilServing(std::chrono::milliseconds timeout) const {
  return WaitUntil(
      [&] {
        std::this_thread::sleep_for(20ms);
        std::error_code missing;
        return fs::exists(ShowSocket(), missing);
      },
      timeout);
}

std::string AskResolve(const std::string& pipe_name, const std::string& link) {
  namespace pipe = platform::pipe;
  int error = 0;
  const int fd = pipe::ConnectPipe(pipe_name.c_str(), 5000, &error);
  // A failed connection, after up to 5000 ms, gives the same empty result as an answer with no
  // line feed.
  if (fd < 0) return {};
  const std::string request = "RESOLVE " + link + "\n";
  std::string answer;
  if (pipe::SendWithin(fd, request.data(), request.size(), 5000)) {
    char buffer[512];
    // Reading stops at the first line feed, or when a receive returns 0 or less; each receive
    // waits up to 10 s.
    for (ssize_t got; answer.find('\n') == std::string::npos &&
                      (got = pipe::ReceiveWithin(fd, buffer, sizeof buffer, 10000)) > 0;) {
      answer.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  const auto end = answer.find('\n');
  return end == std::string::npos ? std::string() : answer.substr(0, end);
}

std::string PlayableRtspUrl(const std::string& answer) {
  static const std::regex kAddress(R"(rtspt://(127\.0\.0\.1:\d+/s/[0-9A-Za-z]+))");
  std::smatch match;
  return std::regex_search(answer, match, kAddress) ? "rtsp://" + match[1].str() : std::string();
}

}  // namespace lomund::test
