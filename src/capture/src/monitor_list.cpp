/*
 * Turns RandR's monitor list from the X display into capturable monitor entries, choosing a
 * primary when X marks none and putting it first; any X failure gives an empty list and a warning.
 */
#include <algorithm>

#include "lomund/capture/capturable.h"
#include "lomund/log.h"
#include "lomund/platform/x11/monitors.h"
#include "listing_facts.h"

namespace lomund::capture {

std::vector<CapturableMonitor> MonitorsFromFacts(const std::vector<platform::x11::MonitorFacts>& facts) {
  // Checked over the whole list first, so the 0,0 fallback applies only when no entry at all is
  // marked primary.
  const bool any_primary = std::any_of(facts.begin(), facts.end(), [](const auto& m) { return m.primary; });
  std::vector<CapturableMonitor> monitors;
  monitors.reserve(facts.size());
  for (const platform::x11::MonitorFacts& m : facts) {
    // An empty friendly name falls back to the device name.
    monitors.push_back({MonitorHandle(m.name_atom), m.friendly_name.empty() ? m.device : m.friendly_name, m.device,
                        m.width, m.height, any_primary ? m.primary : (m.x == 0 && m.y == 0)});
  }
  // Stable, so for example unmarked A at 1920,0 and B at 0,0 become [B, A].
  std::stable_partition(monitors.begin(), monitors.end(), [](const CapturableMonitor& m) { return m.primary; });
  return monitors;
}

std::vector<CapturableMonitor> EnumerateMonitors() {
  try {
    platform::x11::Connection connection;
    if (auto facts = platform::x11::ListMonitors(connection)) return MonitorsFromFacts(*facts);
  } catch (const platform::x11::X11Error&) {
  }
  LOMUND_LOG_WARN("could not enumerate monitors");
  return {};
}

}  // namespace lomund::capture
