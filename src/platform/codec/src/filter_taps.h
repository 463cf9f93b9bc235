#pragma once
// The source neighbours and weights of each output position of a shrinking
// resampler: a triangle as wide as two input pixels, or two output pixels
// when shrinking (so that a shrink averages what it drops), as libswscale's
// bilinear filter is.

#include <cstdint>
#include <vector>

namespace lomund::platform::codec {

// An output position's first source neighbour and the weights of it and
// the next kCount - 1 ones.
template <int kCount>
struct FilterTaps {
  std::uint32_t index;
  std::int32_t weights[kCount];
};

// Taps of `count` outputs spread evenly over `source` inputs, centres
// aligned, then repeated up to `padded`; each output's weights add up to
// `one`. A shrink to no less than kCount / 2 of the source fits in kCount
// taps; `source` is at least kCount.
template <int kCount>
std::vector<FilterTaps<kCount>> MakeFilterTaps(std::uint32_t source, std::uint32_t count, std::uint32_t padded,
                                               std::int32_t one);

}  // namespace lomund::platform::codec
