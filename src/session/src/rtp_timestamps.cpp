#include "lomund/session/rtp_timestamps.h"

namespace lomund::session {

namespace {

// numerator / denominator rounded half away from zero.
std::int64_t DivideRounded(std::int64_t numerator, std::int64_t denominator) {
  const std::int64_t half = denominator / 2;
  return (numerator >= 0 ? numerator + half : numerator - half) / denominator;
}

}  // namespace

std::uint32_t VideoRtpTimestamp(std::int64_t delta_100ns) {
  return static_cast<std::uint32_t>(DivideRounded(delta_100ns * 9, 1000));
}

std::uint32_t AudioRtpTimestamp(std::uint32_t clock_rate, std::int64_t delta_100ns) {
  return static_cast<std::uint32_t>(DivideRounded(std::int64_t{clock_rate} * delta_100ns, 10'000'000));
}

}  // namespace lomund::session
