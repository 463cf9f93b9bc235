/*
 * Builds integer triangle-filter taps for each output position. The weights are computed in double
 * precision, and taps that fall past an edge are folded onto the edge pixel. They are then scaled
 * to `one` and rounded, and the rounding remainder goes to the largest weight, so every output's
 * weights sum to exactly `one`. Instances exist for 4 and 8 taps.
 */
#include "filter_taps.h"

#include <algorithm>
#include <cmath>

namespace lomund::platform::codec {

template <int kCount>
std::vector<FilterTaps<kCount>> MakeFilterTaps(std::uint32_t source, std::uint32_t count, std::uint32_t padded,
                                               std::int32_t one) {
  const double ratio = double(source) / count;
  const double radius = std::max(1.0, ratio);
  std::vector<FilterTaps<kCount>> taps(padded);
  for (std::uint32_t i = 0; i < padded; ++i) {
    // Positions past count - 1 (padding) repeat the last output. Example, 1920 to 1280: ratio 1.5,
    // output 0 has centre 0.25 and first_reach -1. Taps -1 and 0 both fold onto pixel 0, for 1/6 +
    // 5/6 = 1, then pixel 1 gets 0.5 and pixel 2 gets 0. Out of a total of 1.5, that is 2/3 and
    // 1/3 of `one`.
    const double centre = (std::min(i, count - 1) + 0.5) * ratio - 0.5;
    const auto first_reach = static_cast<std::int64_t>(std::floor(centre - radius)) + 1;
    const std::uint32_t first =
        static_cast<std::uint32_t>(std::clamp<std::int64_t>(first_reach, 0, std::int64_t{source} - kCount));
    double weights[kCount] = {};
    double total = 0;
    for (std::int64_t j = first_reach; j < first_reach + kCount; ++j) {
      const double weight = std::max(0.0, 1 - std::abs(double(j) - centre) / radius);
      // Beyond an edge the edge pixel stands in.
      const std::int64_t at = std::clamp<std::int64_t>(j, 0, std::int64_t{source} - 1);
      weights[at - first] += weight;
      total += weight;
    }
    FilterTaps<kCount>& tap = taps[i];
    tap.index = first;
    std::int32_t sum = 0;
    int largest = 0;
    for (int k = 0; k < kCount; ++k) {
      tap.weights[k] = static_cast<std::int32_t>(std::lround(weights[k] / total * one));
      sum += tap.weights[k];
      if (tap.weights[k] > tap.weights[largest]) largest = k;
    }
    // Adding the rounding remainder here makes the sum exact.
    tap.weights[largest] += one - sum;
  }
  return taps;
}

template std::vector<FilterTaps<4>> MakeFilterTaps<4>(std::uint32_t, std::uint32_t, std::uint32_t, std::int32_t);
template std::vector<FilterTaps<8>> MakeFilterTaps<8>(std::uint32_t, std::uint32_t, std::uint32_t, std::int32_t);

}  // namespace lomund::platform::codec
