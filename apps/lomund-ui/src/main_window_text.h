#pragma once
// How the main window writes times, rates, a viewer's connection state and
// why the signal server cannot be reached, and what a screen cast shows.

#include <QString>
#include <cstdint>

#include "lomund/platform/portal/screen_cast.h"
#include "lomund/transport/signal_client.h"

namespace lomund::ui {

// "59s", "1m 1s", "1h 01m".
QString FormatDuration(std::int64_t seconds);
// "-" for 0, "999 kbps", "2.5 Mbps" (always a "." and one decimal).
QString FormatRate(std::uint32_t kbps);
// "connecting", "watching", "failed", "closed", else "unknown".
QString PeerStateText(std::uint32_t state);
// "certificate not trusted", "refused", "no such host" or "no answer"; empty
// for none and for a failure without a plain reason.
QString SignalFailureWords(transport::SignalFailure failure);
// What a screen cast shares, as the portal describes it: "your screen" or
// "a window", with its size where given. The kind asked for decides when
// only one was asked for (some portals report the wrong one).
QString ScreenCastLabel(const platform::portal::SourceDescription& source, std::uint32_t requested_types);

}  // namespace lomund::ui
