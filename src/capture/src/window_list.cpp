/*
 * Lists the top-level X windows worth offering for sharing, and finds one by title, ignoring case
 * on ASCII letters and taking the first match in listing order.
 */
#include <unistd.h>

#include "lomund/capture/capturable.h"
#include "lomund/platform/x11/process_image.h"
#include "lomund/platform/x11/window_facts.h"
#include "listing_facts.h"

namespace lomund::capture {

bool IsCapturableWindow(const platform::x11::WindowFacts& window, std::uint32_t own_pid) {
  constexpr std::uint32_t kMinimumSide = 32;
  // Every test must pass: visible, not minimised, own_root set, not override-redirect or a tool
  // window, not cloaked (unknown counts as not), titled, with geometry at least 32×32, and not
  // this process; a 31×400 window is left out.
  return window.visible && !window.minimised && window.own_root && !window.override_redirect && !window.tool_window &&
         !window.cloaked.value_or(false) && !window.title.empty() && window.has_geometry &&
         window.width >= kMinimumSide && window.height >= kMinimumSide && window.pid != own_pid;
}

std::string ProcessImageName(std::uint32_t pid) { return platform::x11::ProcessImageName(pid); }

std::vector<CapturableWindow> EnumerateWindows() {
  std::vector<CapturableWindow> windows;
  try {
    platform::x11::Connection connection;
    const auto own_pid = static_cast<std::uint32_t>(getpid());
    for (const platform::x11::WindowFacts& f : platform::x11::ListTopLevelWindows(connection)) {
      if (!IsCapturableWindow(f, own_pid)) continue;
      windows.push_back({WindowHandle(f.window), f.title, ProcessImageName(f.pid), f.pid, f.width, f.height});
    }
  } catch (const platform::x11::X11Error&) {
  }
  return windows;
}

std::string ToLowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    // Only A–Z change; every other byte, UTF-8 ones included, is left as it is.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

HWND FindWindowByTitle(std::string_view text) {
  // An empty text would match every title, since finding an empty string succeeds at 0.
  if (text.empty()) return nullptr;
  const std::string wanted = ToLowerAscii(text);
  for (const CapturableWindow& window : EnumerateWindows()) {
    if (ToLowerAscii(window.title).find(wanted) != std::string::npos) return window.handle;
  }
  return nullptr;
}

}  // namespace lomund::capture
