/*
 * Builds a synthetic opaque BGRA image that mixes smooth sine gradients, flat rectangles and
 * one-pixel grid lines.
 */
#include "lomund/test/pictures.h"

#include <cmath>
#include <cstddef>

namespace lomund::test {

std::vector<std::uint8_t> ScreenLikeBgra(std::uint32_t width, std::uint32_t height) {
  // The size is computed in size_t so that width*height*4 cannot wrap at 32 bits; 1920x1080 gives
  // 8294400 bytes.
  std::vector<std::uint8_t> bgra(std::size_t{width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const double u = double(x) / width, v = double(y) / height;
      const bool box = (x / 97 + y / 61) % 3 == 0;
      const bool line = x % 50 == 0 || y % 40 == 0;
      std::uint8_t* pixel = &bgra[(std::size_t{y} * width + x) * 4];
      // Grid lines take precedence over boxes in the blue and red channels. 127 plus 120 times a
      // sine stays within 7..247, so these casts never wrap.
      pixel[0] = static_cast<std::uint8_t>(line ? 250 : 127 + 120 * std::sin(u * 20 + v * 3));
      pixel[1] = static_cast<std::uint8_t>(box ? 230 : 127 + 120 * std::sin(v * 25) * std::cos(u * 7));
      pixel[2] = static_cast<std::uint8_t>(line ? 20 : box ? 40 : 255 * u * v);
      pixel[3] = 255;
    }
  }
  return bgra;
}

}  // namespace lomund::test
