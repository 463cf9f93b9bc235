#include "lomund/daemon/rtsp_clock.h"

#include "lomund/daemon/rtsp_rtcp.h"
#include "lomund/media/media_clock.h"

namespace lomund::daemon {
namespace {

using media::kVideoClockRate;
using media::TicksToRtpUnits;

std::uint32_t Offset(std::uint32_t base, std::int64_t units) {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(units));
}

}  // namespace

std::uint32_t VideoRtpTimestamp(std::uint32_t base, std::int64_t first_pts, std::int64_t pts) {
  return Offset(base, TicksToRtpUnits(pts - first_pts, kVideoClockRate));
}

std::uint32_t AudioRtpTimestamp(std::uint32_t base, std::int64_t first_pts, std::int64_t pts,
                                std::uint32_t clock_rate) {
  return Offset(base, TicksToRtpUnits(pts - first_pts, clock_rate));
}

SenderReportTimes SenderReportAnchor::At(SteadyTimePoint now, std::uint32_t base,
                                         std::uint32_t audio_clock_rate) const {
  const auto elapsed = std::chrono::duration_cast<SystemTicks>(now - steady_).count();
  SenderReportTimes times;
  times.ntp = ToNtpTime(wall_.time_since_epoch().count() + elapsed);
  times.video_rtp = Offset(base, TicksToRtpUnits(elapsed, kVideoClockRate));
  times.audio_rtp = Offset(base, TicksToRtpUnits(elapsed, audio_clock_rate));
  return times;
}

}  // namespace lomund::daemon
