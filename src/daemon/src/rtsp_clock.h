#pragma once
// RTP timestamps of a session's media.

#include <cstdint>

namespace lomund::daemon {

// `base` plus the time from `first_pts` to `pts` (100 ns units) at 90 kHz,
// halves rounded away from zero, truncated to 32 bits.
std::uint32_t VideoRtpTimestamp(std::uint32_t base, std::int64_t first_pts, std::int64_t pts);
// The same at the audio clock rate.
std::uint32_t AudioRtpTimestamp(std::uint32_t base, std::int64_t first_pts, std::int64_t pts,
                                std::uint32_t clock_rate);

}  // namespace lomund::daemon
