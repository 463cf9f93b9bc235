#pragma once
// Test pictures made in memory.

#include <cstdint>
#include <vector>

namespace lomund::test {

// A screen-like BGRA picture without row padding: soft colour waves,
// hard-edged boxes and one-pixel lines.
std::vector<std::uint8_t> ScreenLikeBgra(std::uint32_t width, std::uint32_t height);

}  // namespace lomund::test
