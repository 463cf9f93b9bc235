#pragma once
// RTP timestamps of a share's tracks, counted from the media time both
// tracks of one viewer start at.

#include <cstdint>

namespace lomund::session {

// 90 kHz ticks of `delta_100ns`, rounded half away from zero, cut to 32 bits.
std::uint32_t VideoRtpTimestamp(std::int64_t delta_100ns);

// Samples at `clock_rate` Hz in `delta_100ns`, rounded half away from zero,
// cut to 32 bits.
std::uint32_t AudioRtpTimestamp(std::uint32_t clock_rate, std::int64_t delta_100ns);

}  // namespace lomund::session
