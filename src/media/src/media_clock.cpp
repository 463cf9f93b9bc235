#include "lomund/media/media_clock.h"

#include <limits>

namespace lomund::media {

std::int64_t TicksToRtpUnits(std::int64_t ticks, std::uint32_t rate) {
  return DivideRounded(ticks * std::int64_t{rate}, kTicksPerSecond);
}

std::uint32_t AdvanceRtpTime(std::uint32_t base, std::int64_t units) {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(units));
}

std::int64_t RtpUnitsToTicks(std::int64_t units, std::uint32_t rate) {
  return DivideRounded(units * kTicksPerSecond, std::int64_t{rate});
}

std::optional<std::int64_t> UnwrappedRtpUnitsToTicks(std::uint64_t units, std::uint32_t rate) {
  if (rate == 0) return std::nullopt;
  // units = q x rate + r: r x 10^7 + rate / 2 stays far below 2^64 for any
  // 32-bit rate, so only q x 10^7 and the sum can overflow.
  const std::uint64_t q = units / rate;
  const std::uint64_t r = units % rate;
  std::uint64_t whole = 0;
  std::uint64_t total = 0;
  if (__builtin_mul_overflow(q, static_cast<std::uint64_t>(kTicksPerSecond), &whole)) return std::nullopt;
  if (__builtin_add_overflow(whole, (r * kTicksPerSecond + rate / 2) / rate, &total)) return std::nullopt;
  if (total > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(total);
}

}  // namespace lomund::media
