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

// The pid of the test desktop's xdg-desktop-portal-wlr (each program of the
// desktop carries its runtime folder in LOMUND_WAYLAND_DESKTOP); 0 if none.
inline int PortalBackendPid() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr) return 0;
  const std::string mark = std::string("LOMUND_WAYLAND_DESKTOP=") + runtime;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (ReadFile(entry.path() / "comm") != "xdg-desktop-por\n") continue;
    std::istringstream variables(ReadFile(entry.path() / "environ"));
    for (std::string variable; std::getline(variables, variable, '\0');) {
      if (variable == mark) return std::stoi(pid);
    }
  }
  return 0;
}

}  // namespace lomund::test
