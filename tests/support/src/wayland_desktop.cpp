/*
 * Starts and stops a Wayland test desktop through an external script and shares it across a
 * GoogleTest suite. Start runs the script, times it and loads the variables the script writes to
 * the env file, and the destructor runs the script's stop. WaylandDesktopTest starts one desktop
 * per suite and puts its variables into this process's environment for the length of the suite.
 * When the desktop did not come up, it fails each test with the start error.
 */
#include "lomund/test/wayland_desktop.h"

#include <cstdlib>
#include <iostream>
#include <sstream>

#include <fmt/format.h>


namespace lomund::test {
namespace {

// Generous: the desktop comes up in a few seconds, but the machine may be busy.
constexpr std::chrono::seconds kScriptTimeout{90};

ProcessResult RunScript(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{LOMUND_WAYLAND_DESKTOP_SCRIPT};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ProcessOptions options;
  options.timeout = kScriptTimeout;
  // This is shorter than kScriptTimeout, so the script's own limit runs out first.
  options.env["LOMUND_WAYLAND_START_TIMEOUT"] = "60";
  return RunProcess(argv, options);
}

}  // namespace

std::unique_ptr<WaylandDesktop> WaylandDesktop::Start(int width, int height, std::string& error) {
  std::unique_ptr<WaylandDesktop> desktop(new WaylandDesktop);
  const auto began = std::chrono::steady_clock::now();
  const ProcessResult started = RunScript(
      {"start", desktop->dir_.path().string(), fmt::format("{}x{}", width, height), LOMUND_SCREENCOPY_SHIM});
  desktop->start_time_ =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  if (started.exit_code != 0) {
    error = fmt::format("the Wayland desktop did not start (exit {}): {}", started.exit_code, started.err);
    // Returning drops desktop, so its destructor still runs the stop script.
    return nullptr;
  }
  std::istringstream lines(ReadFile(desktop->dir_ / "env"));
  for (std::string line; std::getline(lines, line);) {
    const auto equals = line.find('=');
    // The value is everything after the first '=': "A=b=c" gives A the value b=c. Lines without
    // '=' are skipped.
    if (equals != std::string::npos) desktop->environment_[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return desktop;
}

WaylandDesktop::~WaylandDesktop() { RunScript({"stop", dir_.path().string()}); }

std::map<std::string, std::optional<std::string>> WaylandDesktop::ChildEnvironment() const {
  // Each value is wrapped in a set optional, the form ProcessOptions::env takes.
  return {environment_.begin(), environment_.end()};
}

ProcessResult WaylandDesktop::SwayMsg(const std::vector<std::string>& arguments) const {
  std::vector<std::string> argv{"/usr/bin/swaymsg"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ProcessOptions options;
  options.env = ChildEnvironment();
  return RunProcess(argv, options);
}

std::unique_ptr<WaylandDesktop> WaylandDesktopTest::desktop_;
std::string WaylandDesktopTest::start_error_;
std::map<std::string, std::optional<std::string>> WaylandDesktopTest::saved_environment_;

void WaylandDesktopTest::SetUpTestSuite() {
  desktop_ = WaylandDesktop::Start(kWidth, kHeight, start_error_);
  if (!desktop_) return;
  std::cerr << fmt::format("Wayland desktop up in {} ms\n", desktop_->start_time().count());
  for (const auto& [name, value] : desktop_->environment()) {
    const char* before = std::getenv(name.c_str());
    // Records the earlier value, or nullopt when the variable was unset, so teardown can restore
    // exactly that.
    saved_environment_[name] = before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
}

void WaylandDesktopTest::TearDownTestSuite() {
  // The desktop is stopped before its variables are taken back.
  desktop_.reset();
  for (const auto& [name, value] : saved_environment_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // Cleared so that a later suite records its own earlier values.
  saved_environment_.clear();
}

void WaylandDesktopTest::SetUp() {
  // A fatal failure in SetUp makes GoogleTest skip the test body.
  if (!desktop_) GTEST_FAIL() << start_error_;
}

}  // namespace lomund::test
