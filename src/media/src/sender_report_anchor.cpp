/*
 * Projects a sender report's NTP time and RTP timestamps forward from a stored pair of steady and
 * wall-clock readings.
 */
#include "lomund/media/sender_report_anchor.h"

#include "lomund/media/media_clock.h"
#include "lomund/rtcp_sender_report.h"

namespace lomund::media {

SenderReportTimes SenderReportAnchor::At(SteadyTimePoint now, std::uint32_t base,
                                         std::uint32_t audio_clock_rate) const {
  const auto elapsed = std::chrono::duration_cast<SystemTicks>(now - steady_).count();
  SenderReportTimes times;
  times.ntp = ToNtpTime(wall_.time_since_epoch().count() + elapsed);
  // Both media clocks share one base, each advancing by the elapsed time at its own rate.
  times.video_rtp = AdvanceRtpTime(base, TicksToRtpUnits(elapsed, kVideoClockRate));
  times.audio_rtp = AdvanceRtpTime(base, TicksToRtpUnits(elapsed, audio_clock_rate));
  return times;
}

}  // namespace lomund::media
