#pragma once
// The 100 ns units every capture and presentation time is kept in, and the
// one rule by which a conversion into or out of them rounds.

#include <cstdint>

namespace lomund {

// 100 ns units in a second.
inline constexpr std::int64_t kTicksPerSecond = 10'000'000;

// numerator / denominator (positive), rounded to the nearest whole, halves
// away from zero.
constexpr std::int64_t DivideRounded(std::int64_t numerator, std::int64_t denominator) {
  const std::int64_t half = denominator / 2;
  return (numerator >= 0 ? numerator + half : numerator - half) / denominator;
}

}  // namespace lomund
