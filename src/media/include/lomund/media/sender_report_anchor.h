#pragma once
// The one anchor from which both tracks' sender reports map RTP time to
// wall-clock time.

#include <cstdint>

#include "lomund/clock.h"

namespace lomund::media {

// What one round of sender reports says: one wall-clock instant and the RTP
// time of that instant on each track.
struct SenderReportTimes {
  std::uint64_t ntp = 0;
  std::uint32_t video_rtp = 0;
  std::uint32_t audio_rtp = 0;
};

// Fixed at a stream's first sender report: the first presentation time (RTP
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

}  // namespace lomund::media
