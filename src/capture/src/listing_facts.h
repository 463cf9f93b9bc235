#pragma once
// The listings built from what the X11 stand-in reports, so that tests can
// hand in facts of their own choosing.

#include <cstdint>
#include <vector>

#include "lomund/capture/capturable.h"
#include "lomund/platform/x11/monitors.h"
#include "lomund/platform/x11/window_facts.h"

namespace lomund::capture {

bool IsCapturableWindow(const platform::x11::WindowFacts& window, std::uint32_t own_pid);
// Monitor entries from RandR's list: when X marks none primary, the one at
// 0,0 is; the primary one is moved to the front, the others keep their order.
std::vector<CapturableMonitor> MonitorsFromFacts(const std::vector<platform::x11::MonitorFacts>& facts);

}  // namespace lomund::capture
