/*
 * Converts BGRA to NV12 two rows at a time. Each row pair writes two full-resolution luma rows,
 * then one interleaved Cb/Cr row from 2x2 block averages into the chroma plane after the width x
 * height luma bytes. The arithmetic is fixed point, rounding by adding half before the 15-bit
 * shift.
 */
#include "lomund/media/bgra_to_nv12.h"

#include <algorithm>

#include "lomund/error.h"

namespace lomund::media {
namespace {

// BT.709 limited-range coefficients scaled by 32768.
constexpr int kRound = 16384;

inline std::uint8_t Luma(const std::uint8_t* pixel) {
  const int b = pixel[0], g = pixel[1], r = pixel[2];
  // White gives (28143*255 + 16384) >> 15 = 219, plus 16 = 235, and black gives 16: the ends of
  // the limited range.
  return static_cast<std::uint8_t>(std::min(((20128 * g + 5983 * r + 2032 * b + kRound) >> 15) + 16, 255));
}

inline std::uint8_t ClampByte(int value) { return static_cast<std::uint8_t>(std::clamp(value, 0, 255)); }

// Each pixel on its own: simple enough for the compiler to vectorise.
void LumaRow(const std::uint8_t* bgra, std::uint8_t* luma, std::uint32_t width) {
  for (std::size_t x = 0; x < width; ++x) luma[x] = Luma(bgra + x * 4);
}

// Cb and Cr of each 2x2 block of a row pair, from the block's rounded averages.
void ChromaRow(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* chroma, std::uint32_t width) {
  for (std::size_t x = 0; x < width; x += 2) {
    const std::uint8_t* a = top + x * 4;
    const std::uint8_t* b = bottom + x * 4;
    const int blue = (a[0] + a[4] + b[0] + b[4] + 2) >> 2;
    const int green = (a[1] + a[5] + b[1] + b[5] + 2) >> 2;
    const int red = (a[2] + a[6] + b[2] + b[6] + 2) >> 2;
    // Cb sits at even bytes and Cr at odd bytes. Grey averages give Cb 128 because 14392 - 11094 -
    // 3298 sums to zero.
    chroma[x] = ClampByte(((14392 * blue - 11094 * green - 3298 * red + kRound) >> 15) + 128);
    chroma[x + 1] = ClampByte(((14392 * red - 13071 * green - 1320 * blue + kRound) >> 15) + 128);
  }
}

}  // namespace

std::uint64_t Nv12FrameSize(std::uint32_t width, std::uint32_t height) {
  return static_cast<std::uint64_t>(width) * height * 3 / 2;
}

void BgraToNv12(std::span<const std::uint8_t> bgra, std::size_t bgra_stride, std::uint32_t width, std::uint32_t height,
                std::span<std::uint8_t> nv12) {
  // All checks run before any write, so a failing call leaves nv12 untouched. Odd sizes would
  // leave edge pixels without a 2x2 chroma block.
  LOMUND_CHECK(width % 2 == 0 && height % 2 == 0, "NV12 needs even dimensions, got {}x{}", width, height);
  LOMUND_CHECK(bgra_stride >= static_cast<std::size_t>(width) * 4, "BGRA stride {} is shorter than {} pixels",
               bgra_stride, width);
  LOMUND_CHECK(bgra.size() >= bgra_stride * height, "BGRA buffer is {} bytes, need {}", bgra.size(),
               bgra_stride * height);
  LOMUND_CHECK(nv12.size() == Nv12FrameSize(width, height), "NV12 buffer is {} bytes, need {}", nv12.size(),
               Nv12FrameSize(width, height));

  std::uint8_t* const luma = nv12.data();
  // For 1920x1080, luma is 2,073,600 bytes, followed by 540 chroma rows of 1920 bytes, for
  // 3,110,400 in total.
  std::uint8_t* const chroma = luma + static_cast<std::size_t>(width) * height;
  for (std::uint32_t y = 0; y < height; y += 2) {
    const std::uint8_t* top = bgra.data() + bgra_stride * y;
    const std::uint8_t* bottom = top + bgra_stride;
    LumaRow(top, luma + static_cast<std::size_t>(width) * y, width);
    LumaRow(bottom, luma + static_cast<std::size_t>(width) * (y + 1), width);
    // Row pair y, y+1 writes chroma row y/2, holding width / 2 Cb/Cr pairs.
    ChromaRow(top, bottom, chroma + static_cast<std::size_t>(width) * (y / 2), width);
  }
}

}  // namespace lomund::media
