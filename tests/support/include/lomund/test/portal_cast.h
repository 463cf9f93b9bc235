#pragma once
// A screen cast of the test desktop's output, started through the real
// portal, and the desktop's portal backend, for the tests labelled "wayland".

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <sstream>
#include <string>

#include "lomund/platform/portal/screen_cast.h"
#include "lomund/test/temp_dir.h"

namespace lomund::test {

struct StartedCast {
  std::shared_ptr<platform::portal::ScreenCast> cast;
  platform::portal::StartResult result;
};

// Starts a cast of the monitor and waits (generously) for its outcome.
inline StartedCast StartMonitorCast(const std::string& restore_token = "") {
  platform::portal::StartOptions options;
  options.types = platform::portal::kMonitorSource;
  options.restore_token = restore_token;
  auto outcome = std::make_shared<std::promise<platform::portal::StartResult>>();
  auto cast = platform::portal::ScreenCast::Start(
      options, [outcome](const platform::portal::StartResult& result) { outcome->set_value(result); });
  auto future = outcome->get_future();
  if (future.wait_for(std::chrono::seconds(90)) != std::future_status::ready) {
    platform::portal::StartResult timed_out;
    timed_out.error = "no outcome from the portal";
    return {std::move(cast), timed_out};
  }
  return {std::move(cast), future.get()};
}

// The pid of a program of the test desktop (each carries its runtime folder
// in LOMUND_WAYLAND_DESKTOP) whose name, as /proc cuts it short, is `comm`,
// and whose command starts with `command` when that is given; 0 if none.
inline int DesktopProcessPid(const std::string& comm, const std::string& command = "") {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr) return 0;
  const std::string mark = std::string("LOMUND_WAYLAND_DESKTOP=") + runtime;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (ReadFile(entry.path() / "comm") != comm + "\n") continue;
    if (!command.empty() && ReadFile(entry.path() / "cmdline").rfind(command + '\0', 0) != 0) continue;
    std::istringstream variables(ReadFile(entry.path() / "environ"));
    for (std::string variable; std::getline(variables, variable, '\0');) {
      if (variable == mark) return std::stoi(pid);
    }
  }
  return 0;
}

// The pid of the test desktop's xdg-desktop-portal-wlr; 0 if none.
inline int PortalBackendPid() { return DesktopProcessPid("xdg-desktop-por"); }

// The pid of the test desktop's xdg-desktop-portal, which answers the
// portal's calls; 0 if none.
inline int PortalFrontendPid() { return DesktopProcessPid("xdg-desktop-por", "/usr/libexec/xdg-desktop-portal"); }

}  // namespace lomund::test
