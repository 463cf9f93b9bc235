#pragma once
// A rectangle of a picture's pixels: columns left to right and rows top to
// bottom, the right and bottom ones not included.

#include <algorithm>
#include <cstdint>
#include <limits>

namespace lomund::platform::gfx {

struct Rect {
  std::uint32_t left = 0;
  std::uint32_t top = 0;
  std::uint32_t right = 0;
  std::uint32_t bottom = 0;

  bool empty() const noexcept { return left >= right || top >= bottom; }
  bool operator==(const Rect&) const = default;
};

// Every pixel of a picture of any size.
inline constexpr Rect kWholePicture{0, 0, std::numeric_limits<std::uint32_t>::max(),
                                    std::numeric_limits<std::uint32_t>::max()};

// The smallest rectangle holding both; an empty one adds nothing.
inline Rect Bounding(const Rect& a, const Rect& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
          std::max(a.bottom, b.bottom)};
}

// The part of `rect` inside a picture of `width` x `height`; empty when none is.
inline Rect ClippedTo(const Rect& rect, std::uint32_t width, std::uint32_t height) {
  const Rect clipped{rect.left, rect.top, std::min(rect.right, width), std::min(rect.bottom, height)};
  return clipped.empty() ? Rect{} : clipped;
}

}  // namespace lomund::platform::gfx
