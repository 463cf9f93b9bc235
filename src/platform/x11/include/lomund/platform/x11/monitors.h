#pragma once
// The monitors RandR reports.

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lomund/platform/x11/connection.h"

namespace lomund::platform::x11 {

struct MonitorFacts {
  xcb_atom_t name_atom = XCB_ATOM_NONE;  // identifies the monitor
  std::string device;                    // RandR's name ("DP-1"; Xvfb: "screen")
  std::string friendly_name;             // from the EDID; empty when unknown
  std::int16_t x = 0;
  std::int16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool primary = false;  // as X marks it
};

// The active monitors in the server's order; nullopt when RandR 1.5 is
// missing or the server does not answer.
std::optional<std::vector<MonitorFacts>> ListMonitors(Connection& connection);

// The monitor of a name atom, when it is still there: its place, size and
// primary mark, its names left empty. Cheap enough to ask often (capture asks
// five times a second whether its monitor is still there).
std::optional<MonitorFacts> FindMonitor(Connection& connection, xcb_atom_t name_atom);

// The display-name descriptor (0xFC) of an EDID block, trimmed; empty when
// there is none.
std::string EdidMonitorName(std::span<const std::uint8_t> edid);

}  // namespace lomund::platform::x11
