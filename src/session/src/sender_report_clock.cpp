#include "lomund/session/sender_report_clock.h"

#include "lomund/media/media_clock.h"

namespace lomund::session {
namespace {

// The wall-clock time (100 ns since 1970) of `rtp_timestamp` on the track the
// report describes. RTP times within half the 32-bit range of the report's
// count as after or before it.
std::int64_t WallTime(const SenderReport& report, std::uint32_t rtp_timestamp, std::uint32_t rate) {
  const auto units = static_cast<std::int64_t>(static_cast<std::int32_t>(rtp_timestamp - report.rtp_timestamp));
  return FromNtpTime(report.ntp) + media::RtpUnitsToTicks(units, rate);
}

}  // namespace

void SenderReportClock::RecordVideo(const SenderReport& report) {
  std::lock_guard lock(mutex_);
  video_ = report;
}

void SenderReportClock::RecordAudio(const SenderReport& report) {
  std::lock_guard lock(mutex_);
  audio_ = report;
}

void SenderReportClock::NoteVideo(std::uint32_t rtp_timestamp, std::int64_t time) {
  std::lock_guard lock(mutex_);
  last_video_.emplace(rtp_timestamp, time);
}

std::optional<std::int64_t> SenderReportClock::AudioTime(std::uint32_t rtp_timestamp, std::uint32_t rate) const {
  std::lock_guard lock(mutex_);
  if (!video_ || !audio_ || !last_video_ || rate == 0) return std::nullopt;
  const auto& [video_rtp, video_time] = *last_video_;
  return video_time + WallTime(*audio_, rtp_timestamp, rate) - WallTime(*video_, video_rtp, media::kVideoClockRate);
}

}  // namespace lomund::session
