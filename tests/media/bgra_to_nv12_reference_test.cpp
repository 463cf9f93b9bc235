// Our fixed-point conversion against libswscale's BT.709 limited-range one.

#include <gtest/gtest.h>

#include <cstdlib>

#include "lomund/media/bgra_to_nv12.h"
#include "lomund/media/bytes.h"
#include "lomund/test/swscale_nv12.h"

namespace lomund::media {
namespace {

struct Picture {
  // Width and height in pixels; stride is the byte distance between rows, equal to width * 4 here.
  std::uint32_t width, height;
  std::size_t stride;
  Bytes bgra;
};

// A smooth gradient over all three channels.
Picture Gradient(std::uint32_t width, std::uint32_t height) {
  // Width and height must be at least 2, since the ramps divide by width - 1, height - 1 and width
  // + height - 2.
  Picture p{width, height, width * 4u, Bytes(width * 4u * height)};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* px = &p.bgra[y * p.stride + x * 4];
      px[0] = static_cast<std::uint8_t>(x * 255 / (width - 1));
      px[1] = static_cast<std::uint8_t>(y * 255 / (height - 1));
      px[2] = static_cast<std::uint8_t>((x + y) * 255 / (width + height - 2));
      px[3] = 255;
    }
  }
  return p;
}

// Flat 2x2 blocks of varied colours, so chroma averaging cannot differ.
Picture Blocks(std::uint32_t width, std::uint32_t height) {
  // The block index is the same for the four pixels of each 2x2 pair, so each chroma sample
  // averages four equal values. The multiplied values wrap modulo 256, giving varied colours.
  Picture p{width, height, width * 4u, Bytes(width * 4u * height)};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint32_t block = (y / 2) * (width / 2) + x / 2;
      std::uint8_t* px = &p.bgra[y * p.stride + x * 4];
      px[0] = static_cast<std::uint8_t>(block * 37);
      px[1] = static_cast<std::uint8_t>(block * 101 + 13);
      px[2] = static_cast<std::uint8_t>(block * 59 + 200);
      px[3] = 255;
    }
  }
  return p;
}

TEST(BgraToNv12ReferenceTest, AgreesWithLibswscale) {
  const Picture pictures[] = {Gradient(640, 360), Blocks(640, 360)};
  for (const Picture& p : pictures) {
    Bytes ours(Nv12FrameSize(p.width, p.height));
    Bytes reference(ours.size());
    BgraToNv12(p.bgra, p.stride, p.width, p.height, ours);
    test::SwscaleBgraToNv12(static_cast<int>(p.width), static_cast<int>(p.height)).Convert(p.bgra, p.stride, reference);
    // NV12 puts width * height luma bytes first and the interleaved chroma after, so the index
    // alone tells the two planes apart.
    const std::size_t luma = std::size_t{p.width} * p.height;
    int worst_luma = 0, worst_chroma = 0;
    for (std::size_t i = 0; i < ours.size(); ++i) {
      // The bytes are promoted to int before subtracting, so a negative difference does not wrap.
      const int difference = std::abs(ours[i] - reference[i]);
      int& worst = i < luma ? worst_luma : worst_chroma;
      worst = std::max(worst, difference);
    }
    // Up to 1 step in luma and 2 in chroma is tolerated between the two rounding methods.
    EXPECT_LE(worst_luma, 1);
    EXPECT_LE(worst_chroma, 2);
  }
}

}  // namespace
}  // namespace lomund::media
