/*
 * Turns a pts offset from the session's first pts into an RTP timestamp after base, through the
 * media clock helpers; video always uses kVideoClockRate, audio the rate passed in.
 */
#include "rtsp_clock.h"

#include "lomund/media/media_clock.h"

namespace lomund::daemon {
namespace {

using media::AdvanceRtpTime;
using media::kVideoClockRate;
using media::TicksToRtpUnits;

}  // namespace

std::uint32_t VideoRtpTimestamp(std::uint32_t base, std::int64_t first_pts, std::int64_t pts) {
  // The first frame, where pts equals first_pts, gets base itself.
  return AdvanceRtpTime(base, TicksToRtpUnits(pts - first_pts, kVideoClockRate));
}

std::uint32_t AudioRtpTimestamp(std::uint32_t base, std::int64_t first_pts, std::int64_t pts,
                                std::uint32_t clock_rate) {
  return AdvanceRtpTime(base, TicksToRtpUnits(pts - first_pts, clock_rate));
}

}  // namespace lomund::daemon
