// Both tracks' sender reports count from one anchor: one wall-clock instant
// for the first presentation time on both clocks.
#include "lomund/media/sender_report_anchor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "lomund/rtcp_sender_report.h"

namespace lomund::media {
namespace {

TEST(SenderReportAnchor, OneAnchorForBothTracks) {
  const auto steady = SteadyTimePoint(std::chrono::seconds(1000));
  const auto wall = SystemTimePoint(SystemTicks(16'000'000'000'000'000));
  const SenderReportAnchor anchor(steady, wall);
  const std::uint32_t base = 0xFFFF0000;

  const auto first = anchor.At(steady, base, 48000);
  EXPECT_EQ(first.ntp, ToNtpTime(wall.time_since_epoch().count()));
  EXPECT_EQ(first.video_rtp, base);
  EXPECT_EQ(first.audio_rtp, base);

  // Reports a second apart: RTP advances by one second of each clock while
  // NTP advances by one second.
  const auto later = anchor.At(steady + std::chrono::milliseconds(1500), base, 48000);
  const auto latest = anchor.At(steady + std::chrono::milliseconds(2500), base, 48000);
  EXPECT_EQ(latest.ntp - later.ntp, std::uint64_t{1} << 32);
  EXPECT_EQ(latest.video_rtp - later.video_rtp, 90000u);
  EXPECT_EQ(latest.audio_rtp - later.audio_rtp, 48000u);
  EXPECT_EQ(later.video_rtp - base, 135000u);
  EXPECT_EQ(later.audio_rtp - base, 72000u);
}

}  // namespace
}  // namespace lomund::media
