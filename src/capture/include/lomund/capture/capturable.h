#pragma once
// The monitors and top-level windows the share picker offers, taken fresh on
// each call on the caller's thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lomund/capture/handles.h"

namespace lomund::capture {

struct CapturableMonitor {
  HMONITOR handle = nullptr;
  std::string name;    // the monitor's own name, or `device` when it has none
  std::string device;  // the output name, such as "DP-1"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;
};

struct CapturableWindow {
  HWND handle = nullptr;
  std::string title;
  std::string process;  // executable file name; empty when it cannot be read
  std::uint32_t pid = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The monitors, the primary one first.
std::vector<CapturableMonitor> EnumerateMonitors();
// The windows worth offering, front to back.
std::vector<CapturableWindow> EnumerateWindows();
// The first listed window whose title contains `text`, ignoring ASCII case;
// null for an empty text or when none matches.
HWND FindWindowByTitle(std::string_view text);

// The pieces of the listings.
// The executable file name of a process; empty when it cannot be read.
std::string ProcessImageName(std::uint32_t pid);
std::string ToLowerAscii(std::string_view text);

}  // namespace lomund::capture
