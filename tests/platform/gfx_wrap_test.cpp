// Textures over outside memory (capture buffers shared with the X server).

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "lomund/platform/gfx/device.h"

namespace lomund::platform::gfx {
namespace {

TEST(GfxWrap, RefusesMemoryTooSmallForThePicture) {
  auto device = CreateGraphicsDevice();
  std::vector<std::uint8_t> memory(10 * 4 * 3);
  TexturePtr texture;
  EXPECT_EQ(device->WrapTexture2D(10, 4, 40, memory, &texture), E_INVALIDARG) << "one row short";
  EXPECT_EQ(device->WrapTexture2D(10, 3, 36, memory, &texture), E_INVALIDARG) << "pitch below a row";
  EXPECT_EQ(device->WrapTexture2D(0, 3, 40, memory, &texture), E_INVALIDARG);
  ASSERT_EQ(device->WrapTexture2D(10, 3, 40, memory, &texture), S_OK);
  EXPECT_EQ(texture->format(), PixelFormat::Bgra);
  EXPECT_EQ(texture->pitch(), 40u);
  EXPECT_EQ(texture->bytes().data(), memory.data()) << "no copy";
  EXPECT_EQ(texture->bytes().size(), memory.size());
}

TEST(GfxWrap, CopiesRowByRowBetweenPitches) {
  auto device = CreateGraphicsDevice();
  // 12 pixels a row: packed 48 bytes against the device's 64-byte pitch.
  std::vector<std::uint8_t> memory(12 * 4 * 5);
  std::iota(memory.begin(), memory.end(), 0);
  TexturePtr wrapped;
  TexturePtr owned;
  ASSERT_EQ(device->WrapTexture2D(12, 5, 48, memory, &wrapped), S_OK);
  ASSERT_EQ(device->CreateTexture2D(PixelFormat::Bgra, 12, 5, &owned), S_OK);
  ASSERT_NE(owned->pitch(), wrapped->pitch());
  ASSERT_EQ(device->CopyResource(owned.get(), wrapped.get()), S_OK);
  for (std::uint32_t y = 0; y < 5; ++y) {
    for (std::uint32_t x = 0; x < 48; ++x) {
      ASSERT_EQ(owned->bytes()[y * owned->pitch() + x], memory[y * 48 + x]) << y << "," << x;
    }
  }
  std::fill(memory.begin(), memory.end(), 0);
  ASSERT_EQ(device->CopyResource(wrapped.get(), owned.get()), S_OK);
  EXPECT_EQ(memory[4 * 48 + 47], static_cast<std::uint8_t>(4 * 48 + 47));
}

}  // namespace
}  // namespace lomund::platform::gfx
