#pragma once
// A headless Wayland desktop for a test: sway on one output of a chosen size
// with an animating client, PipeWire with pipewire-pulse, xdg-desktop-portal
// with the wlr backend choosing that output without asking, and XWayland, all
// on a session bus and runtime folder of their own (wayland/wayland_desktop.sh).

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lomund/test/process.h"
#include "lomund/test/temp_dir.h"

namespace lomund::test {

class WaylandDesktop {
 public:
  // Brings the desktop up; nullptr with the reason in `error` when it cannot.
  static std::unique_ptr<WaylandDesktop> Start(int width, int height, std::string& error);
  // Ends every process of the desktop.
  ~WaylandDesktop();
  WaylandDesktop(const WaylandDesktop&) = delete;
  WaylandDesktop& operator=(const WaylandDesktop&) = delete;

  // WAYLAND_DISPLAY, SWAYSOCK, XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS,
  // PIPEWIRE_REMOTE, PULSE_SERVER (pipewire-pulse, with a null sink as its
  // default), DISPLAY (XWayland), XDG_SESSION_TYPE and XDG_CURRENT_DESKTOP.
  const std::map<std::string, std::string>& environment() const { return environment_; }
  const std::string& Get(const std::string& name) const { return environment_.at(name); }
  // The environment as ProcessOptions::env takes it.
  std::map<std::string, std::optional<std::string>> ChildEnvironment() const;
  // Runs swaymsg with these arguments; its result.
  ProcessResult SwayMsg(const std::vector<std::string>& arguments) const;
  std::chrono::milliseconds start_time() const { return start_time_; }

 private:
  WaylandDesktop() = default;

  TempDir dir_;
  std::map<std::string, std::string> environment_;
  std::chrono::milliseconds start_time_{};
};

// A suite on one desktop of 1280x720, whose environment the test process
// takes on for the suite (set before any thread starts, put back after).
class WaylandDesktopTest : public ::testing::Test {
 public:
  static constexpr int kWidth = 1280;
  static constexpr int kHeight = 720;

  static void SetUpTestSuite();
  static void TearDownTestSuite();

 protected:
  void SetUp() override;
  static WaylandDesktop& desktop() { return *desktop_; }

 private:
  static std::unique_ptr<WaylandDesktop> desktop_;
  static std::string start_error_;
  static std::map<std::string, std::optional<std::string>> saved_environment_;
};

}  // namespace lomund::test
