/*
 * Checks BgraToNv12 with flat colours whose expected BT.709 limited-range values are written out,
 * with a 2x2 average for chroma, and with bad sizes. A bad size must throw before any output byte
 * is written. Rows may be padded with a stride longer than width * 4, and the output must be
 * exactly Nv12FrameSize bytes, luma plane first and interleaved Cb, Cr pairs after it.
 */
#include "lomund/media/bgra_to_nv12.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lomund/error.h"
#include "lomund/media/bytes.h"

namespace lomund::media {
namespace {

// Input pixel in b, g, r, and the Y, Cb, Cr bytes that pixel must give.
struct Colour {
  const char* name;
  std::uint8_t b, g, r;
  std::uint8_t y, cb, cr;
};

Bytes Fill(std::uint32_t width, std::uint32_t height, std::size_t stride, std::uint8_t b, std::uint8_t g,
           std::uint8_t r) {
  // The whole buffer starts as 0xFF, so the bytes past width * 4 in each row stay 0xFF as padding.
  Bytes bgra(stride * height, 0xFF);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = &bgra[y * stride + x * 4];
      p[0] = b, p[1] = g, p[2] = r, p[3] = 0xFF;
    }
  }
  return bgra;
}

TEST(BgraToNv12Test, ConvertsFlatColours) {
  const Colour colours[] = {{"black", 0, 0, 0, 16, 128, 128},
                            {"white", 255, 255, 255, 235, 128, 128},
                            {"red", 0, 0, 255, 63, 102, 240},
                            {"blue", 255, 0, 0, 32, 240, 118},
                            {"green", 0, 255, 0, 173, 42, 26}};
  constexpr std::uint32_t kWidth = 6, kHeight = 4;
  // A padded stride: the 0xFF bytes past each row must not leak in.
  constexpr std::size_t kStride = kWidth * 4 + 12;
  for (const Colour& c : colours) {
    const Bytes bgra = Fill(kWidth, kHeight, kStride, c.b, c.g, c.r);
    Bytes nv12(Nv12FrameSize(kWidth, kHeight));
    BgraToNv12(bgra, kStride, kWidth, kHeight, nv12);
    for (std::size_t i = 0; i < kWidth * kHeight; ++i) ASSERT_EQ(nv12[i], c.y) << c.name << " luma " << i;
    // Chroma is interleaved, so the loop steps by two: Cb at i and Cr at i + 1.
    for (std::size_t i = kWidth * kHeight; i < nv12.size(); i += 2) {
      ASSERT_EQ(nv12[i], c.cb) << c.name << " Cb " << i;
      ASSERT_EQ(nv12[i + 1], c.cr) << c.name << " Cr " << i;
    }
  }
}

TEST(BgraToNv12Test, AveragesEachTwoByTwoBlockForChroma) {
  // Left column black, right column white: chroma of the grey average stays neutral,
  // luma keeps each pixel.
  Bytes bgra = {0, 0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255};
  Bytes nv12(Nv12FrameSize(2, 2));
  BgraToNv12(bgra, 8, 2, 2, nv12);
  // Four luma bytes in row order, then one Cb, Cr pair for the only 2x2 block.
  EXPECT_EQ(nv12, (Bytes{16, 235, 16, 235, 128, 128}));
}

TEST(BgraToNv12Test, RefusesBadSizesBeforeWriting) {
  struct Case {
    const char* name;
    std::uint32_t width, height;
    std::size_t stride, bgra_size, nv12_size;
    const char* message;
  };
  // The checks run in order: even dimensions, stride, input size, output size. Each case passes
  // all the checks before the one it fails. For 4x2 the output needs 8 luma and 4 chroma bytes, 12
  // in all.
  const Case cases[] = {
      {"odd width", 3, 2, 12, 24, 9,
       "check failed: width % 2 == 0 && height % 2 == 0 - NV12 needs even dimensions, got 3x2"},
      {"odd height", 2, 3, 8, 24, 9,
       "check failed: width % 2 == 0 && height % 2 == 0 - NV12 needs even dimensions, got 2x3"},
      {"short stride", 4, 2, 12, 32, 12,
       "check failed: bgra_stride >= static_cast<std::size_t>(width) * 4 - BGRA stride 12 is shorter than 4 pixels"},
      {"short input", 4, 2, 16, 31, 12,
       "check failed: bgra.size() >= bgra_stride * height - BGRA buffer is 31 bytes, need 32"},
      {"output one byte too large", 4, 2, 16, 32, 13,
       "check failed: nv12.size() == Nv12FrameSize(width, height) - NV12 buffer is 13 bytes, need 12"},
  };
  for (const Case& c : cases) {
    const Bytes bgra(c.bgra_size, 0x40);
    Bytes nv12(c.nv12_size, 0xA5);
    try {
      BgraToNv12(bgra, c.stride, c.width, c.height, nv12);
      ADD_FAILURE() << c.name << " accepted";
    } catch (const Error& e) {
      EXPECT_THAT(e.what(), testing::EndsWith(c.message)) << c.name;
    }
    // The output was filled with 0xA5, so any byte written before the throw shows here.
    EXPECT_EQ(nv12, Bytes(c.nv12_size, 0xA5)) << c.name << ": output touched";
  }
}

TEST(BgraToNv12Test, ZeroSizeWithEmptyBuffersDoesNothing) {
  EXPECT_NO_THROW(BgraToNv12({}, 0, 0, 0, {}));
  // A height of zero needs no input and no output, so a non-zero stride and width with empty
  // buffers are accepted.
  EXPECT_NO_THROW(BgraToNv12({}, 16, 4, 0, {}));
  // The result, 6442450944, is past 32 bits, so the size must be computed in a wider type.
  EXPECT_EQ(Nv12FrameSize(65536, 65536), 65536ull * 65536 * 3 / 2);
}

}  // namespace
}  // namespace lomund::media
