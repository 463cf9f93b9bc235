/*
 * Checks that a 4-byte-per-pixel picture's rows fit inside a buffer's mapped memory, doing the
 * sums in 64 bits so the 32-bit chunk fields cannot wrap.
 */
#include "frame_layout.h"

namespace lomund::platform::portal {

std::optional<PictureLayout> LocatePicture(const ChunkFacts& chunk, std::uint32_t width, std::uint32_t height) {
  constexpr std::uint64_t kBytesPerPixel = 4;
  if (chunk.corrupted || chunk.size == 0 || width == 0 || height == 0 || chunk.stride < 0) return std::nullopt;
  const std::uint64_t row = std::uint64_t{width} * kBytesPerPixel;
  const std::uint64_t stride = chunk.stride == 0 ? row : static_cast<std::uint64_t>(chunk.stride);
  if (stride < row) return std::nullopt;
  const std::uint64_t bytes = stride * height;
  // For example, width 1920 gives a row of 7680 bytes; with stride 0 and height 1080, bytes is
  // 8294400, and offset plus that must not exceed max_size.
  if (std::uint64_t{chunk.offset} + bytes > chunk.max_size) return std::nullopt;
  return PictureLayout{chunk.offset, static_cast<std::uint32_t>(stride), static_cast<std::size_t>(bytes)};
}

}  // namespace lomund::platform::portal
