#pragma once
// RTP timestamps of a session's media, and the one anchor from which both
// tracks' sender reports map RTP time to wall-clock time.

#include <cstdint>

#include "lomund/clock.h"

namespace lomund::daemon {

// `base` plus the time from `first_pts` to `pts` (100 ns units) at 90 kHz,
// halves rounded away from zero, truncated to 32 bits.
std::uint32_t VideoRtpTimestamp(std::uint32_t base, std::int64_t first_pts, std::int64_t pts);
// The same at the audio clock rate.
std::uint32_t AudioRtpTimestamp(std::uint32_t base, std::int64_t first_pts, std::int64_t pts,
                                std::uint32_t clock_rate);

// What one round of sender reports says: one wall-clock instant and the RTP
// time of that instant on each track.
struct SenderReportTimes {
  std::uint64_t ntp = 0;
  std::uint32_t video_rtp = 0;
  std::uint32_t audio_rtp = 0;
};

// Fixed at a session's first sender report: the first presentation time (RTP
// time `base` on both tracks) is taken to be that moment, so every later
// report of either track counts from the same instant.
class SenderReportAnchor {
 public:
  SenderReportAnchor(SteadyTimePoint steady, SystemTimePoint wall) : steady_(steady), wall_(wall) {}

  SenderReportTimes At(SteadyTimePoint now, std::uint32_t base, std::uint32_t audio_clock_rate) const;

 private:
  SteadyTimePoint steady_;
  SystemTimePoint wall_;
};

}  // namespace lomund::daemon
