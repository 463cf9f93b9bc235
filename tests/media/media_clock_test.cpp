// Every conversion between 100 ns media time and RTP clocks rounds to the
// nearest unit, halves away from zero, both ways and on both sides of zero.

#include "lomund/media/media_clock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace lomund::media {
namespace {

TEST(MediaClockTest, TicksToRtpUnits) {
  const struct {
    std::int64_t ticks;
    std::uint32_t rate;
    std::int64_t units;
  } cases[] = {
      {0, kVideoClockRate, 0},
      {kTicksPerSecond, kVideoClockRate, 90'000},
      {333'333, kVideoClockRate, 3'000},           // 2999.997 up
      {-333'333, kVideoClockRate, -3'000},         // and down, away from zero
      {500, kVideoClockRate, 5},                   // 4.5: the half goes up
      {-500, kVideoClockRate, -5},                 // -4.5: and down
      {1, 48'000, 0},                              // 0.0048
      {104, 48'000, 0},                            // 0.4992
      {105, 48'000, 1},                            // 0.504
      {-105, 48'000, -1},
      {216'000'000'000, kVideoClockRate, 1'944'000'000},  // six hours
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TicksToRtpUnits(c.ticks, c.rate), c.units) << c.ticks << " at " << c.rate;
  }
}

TEST(MediaClockTest, RtpUnitsToTicks) {
  const struct {
    std::int64_t units;
    std::uint32_t rate;
    std::int64_t ticks;
  } cases[] = {
      {0, kVideoClockRate, 0},
      {90'000, kVideoClockRate, kTicksPerSecond},
      {1, kVideoClockRate, 111},   // 111.1
      {-1, kVideoClockRate, -111},
      {1, 48'000, 208},            // 208.33
      {2, 48'000, 417},            // 416.67: rounded, not cut
      {-2, 48'000, -417},
      {1, 20'000'000, 1},          // 0.5: the half goes up
      {-1, 20'000'000, -1},        // and down
      {std::numeric_limits<std::int32_t>::min(), kVideoClockRate, -238'609'294'222},  // half the 32-bit range back
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RtpUnitsToTicks(c.units, c.rate), c.ticks) << c.units << " at " << c.rate;
  }
}

TEST(MediaClockTest, UnwrappedRtpUnitsToTicks) {
  constexpr std::uint64_t kWrap = std::uint64_t{1} << 32;
  constexpr std::uint64_t kLargestVideo = 83'010'348'331'692'982;  // the last that fits at 90 kHz
  const struct {
    std::uint64_t units;
    std::uint32_t rate;
    std::optional<std::int64_t> ticks;
  } cases[] = {
      {0, kVideoClockRate, 0},
      {2, 48'000, 417},
      {kWrap - 1, 48'000, 894'784'853'125},             // just before the first wrap
      {kWrap, 48'000, 894'784'853'333},                 // at it
      {kWrap + 90'000, kVideoClockRate, 477'228'588'444},  // a second after it
      {kLargestVideo, kVideoClockRate, 9'223'372'036'854'775'778},
      {kLargestVideo + 1, kVideoClockRate, std::nullopt},
      {std::numeric_limits<std::uint64_t>::max(), 48'000, std::nullopt},
      {1, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UnwrappedRtpUnitsToTicks(c.units, c.rate), c.ticks) << c.units << " at " << c.rate;
  }
}

}  // namespace
}  // namespace lomund::media
