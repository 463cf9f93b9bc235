#pragma once
// How the main window writes times, rates and a viewer's connection state.

#include <QString>
#include <cstdint>

namespace lomund::ui {

// "59s", "1m 1s", "1h 01m".
QString FormatDuration(std::int64_t seconds);
// "-" for 0, "999 kbps", "2.5 Mbps" (always a "." and one decimal).
QString FormatRate(std::uint32_t kbps);
// "connecting", "watching", "failed", "closed", else "unknown".
QString PeerStateText(std::uint32_t state);

}  // namespace lomund::ui
