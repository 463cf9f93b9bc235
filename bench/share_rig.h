#pragma once
// Pieces of the benchmarks that run one real share in their own process: the
// local signal server's port, the shared window as the share picker lists it,
// and the share's 500 ms poll as the daemon host runs it.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "lomund/capture/capturable.h"
#include "lomund/session/sharing.h"
#include "lomund/test/temp_dir.h"

namespace lomund::bench {

// The port the signal server prints as its first line of digits; 0 when it
// has printed none within 10 s.
inline std::uint16_t SignalPort(const std::filesystem::path& output) {
  for (int wait = 0; wait < 200; ++wait) {
    std::istringstream lines(test::ReadFile(output));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
        return static_cast<std::uint16_t>(std::stoul(line));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

// The window of the given title as the share picker lists it, waiting up to 10 s.
inline std::optional<capture::CapturableWindow> FindWindow(const std::string& title) {
  for (int wait = 0; wait < 200; ++wait) {
    for (const auto& window : capture::EnumerateWindows()) {
      if (window.title == title && window.width > 0) return window;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

// Runs the share's 500 ms poll, as the daemon host does, for a while.
inline void PollFor(session::Sharing& sharing, std::chrono::milliseconds duration) {
  const auto end = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_until(std::min(end, std::chrono::steady_clock::now() + std::chrono::milliseconds(500)));
    sharing.Poll();
  }
}

}  // namespace lomund::bench
