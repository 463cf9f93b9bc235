#pragma once
// A frame counter drawn as two rows of square black and white blocks across
// the top of a picture: the counter's low bits, most significant first, and
// below them the same bits inverted. The helper window draws it; benchmarks
// read it back from decoded pictures. A picture caught half-drawn, or blurred
// between two values, fails the inverted row and reads as nothing.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace lomund::test {

constexpr int kCounterBits = 16;
constexpr std::uint32_t kCounterMask = (1u << kCounterBits) - 1;

// Side of one block in a picture `width` pixels wide.
constexpr int CounterBlockSize(int width) { return width / kCounterBits; }
// The rows the pattern covers from the top of the picture.
constexpr int CounterHeight(int width) { return 2 * CounterBlockSize(width); }

// The counter's low bits read from 8-bit luma (dark 0, bright 255) covering
// at least the pattern's rows; nothing when a block is neither clearly dark
// nor clearly bright or the two rows disagree.
inline std::optional<std::uint32_t> ReadCounter(const std::uint8_t* luma, int width, std::size_t stride) {
  const int size = CounterBlockSize(width);
  if (size < 4) return std::nullopt;
  // The mean of a block's middle half, away from blurred edges.
  auto level = [&](int bit, int row) {
    const int x0 = bit * size + size / 4;
    const int y0 = row * size + size / 4;
    std::uint32_t sum = 0;
    for (int y = y0; y < y0 + size / 2; ++y) {
      for (int x = x0; x < x0 + size / 2; ++x) sum += luma[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x)];
    }
    return sum / static_cast<std::uint32_t>((size / 2) * (size / 2));
  };
  std::uint32_t value = 0;
  for (int bit = 0; bit < kCounterBits; ++bit) {
    const std::uint32_t top = level(bit, 0), bottom = level(bit, 1);
    const bool top_bright = top > 160, top_dark = top < 96;
    const bool bottom_bright = bottom > 160, bottom_dark = bottom < 96;
    if (!((top_bright && bottom_dark) || (top_dark && bottom_bright))) return std::nullopt;
    value = (value << 1) | (top_bright ? 1u : 0u);
  }
  return value;
}

}  // namespace lomund::test
