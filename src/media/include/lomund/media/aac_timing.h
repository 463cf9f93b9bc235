#pragma once
// How long one AAC access unit lasts.

#include <cstdint>

namespace lomund::media {

// 1024 samples at `sample_rate`, in 100 ns units (10,240,000,000 / rate,
// truncated): 213,333 at 48000 Hz. 0 for a rate of 0.
constexpr std::int64_t AacUnitDuration100ns(std::uint32_t sample_rate) {
  return sample_rate == 0 ? 0 : static_cast<std::int64_t>(10'240'000'000ULL / sample_rate);
}

}  // namespace lomund::media
