#pragma once
// What the X server and the window manager say about the top-level windows.

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lomund/platform/x11/connection.h"

namespace lomund::platform::x11 {

struct WindowFacts {
  xcb_window_t window = XCB_WINDOW_NONE;
  bool visible = false;            // mapped and viewable
  bool minimised = false;          // WM_STATE Iconic or _NET_WM_STATE_HIDDEN
  bool own_root = false;           // listed by the window manager or a child of the root
  bool override_redirect = false;  // a popup the window manager does not manage
  bool tool_window = false;        // a window type other than normal/dialog, or skip-taskbar
  std::optional<bool> cloaked;     // on another desktop; nullopt when no desktop is known
  std::string title;               // _NET_WM_NAME, else WM_NAME as Latin-1
  bool has_geometry = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t pid = 0;  // 0 when unknown
};

// The top-level windows front to back: the window manager's stacking list when
// there is one, else the root's children.
std::vector<WindowFacts> ListTopLevelWindows(Connection& connection);

// Whether the window exists, asked on a connection of its own; false without
// a display.
bool WindowExists(xcb_window_t window);

// A window's title as ListTopLevelWindows reads it; empty when it has none or
// is gone.
std::string ReadWindowTitle(Connection& connection, xcb_window_t window);

}  // namespace lomund::platform::x11
