/*
 * Converts a 100 ns media-time offset into RTP units, at the video clock rate or a given audio
 * rate, keeping the low 32 bits.
 */
#include "rtp_timestamps.h"

#include "lomund/media/media_clock.h"

namespace lomund::session {

std::uint32_t VideoRtpTimestamp(std::int64_t delta_100ns) {
  return static_cast<std::uint32_t>(media::TicksToRtpUnits(delta_100ns, media::kVideoClockRate));
}

std::uint32_t AudioRtpTimestamp(std::uint32_t clock_rate, std::int64_t delta_100ns) {
  return static_cast<std::uint32_t>(media::TicksToRtpUnits(delta_100ns, clock_rate));
}

}  // namespace lomund::session
