// Textures over outside memory (capture buffers shared with the X server).

#include <gtest/gtest.h>

#include <vector>

#include "lomund/platform/gfx/device.h"

namespace lomund::platform::gfx {
namespace {

// The memory is 10 × 4 × 3 = 120 bytes: three packed BGRA rows of width 10.
TEST(GfxWrap, RefusesMemoryTooSmallForThePicture) {
  auto device = CreateGraphicsDevice();
  std::vector<std::uint8_t> memory(10 * 4 * 3);
  TexturePtr texture;
  // Four rows at pitch 40 need 160 bytes, more than the 120 given.
  EXPECT_EQ(device->WrapTexture2D(10, 4, 40, memory, &texture), E_INVALIDARG) << "one row short";
  // A pitch of 36 is below the 40 bytes one 10-pixel row needs.
  EXPECT_EQ(device->WrapTexture2D(10, 3, 36, memory, &texture), E_INVALIDARG) << "pitch below a row";
  EXPECT_EQ(device->WrapTexture2D(0, 3, 40, memory, &texture), E_INVALIDARG);
  ASSERT_EQ(device->WrapTexture2D(10, 3, 40, memory, &texture), S_OK);
  EXPECT_EQ(texture->format(), PixelFormat::Bgra);
  EXPECT_EQ(texture->pitch(), 40u);
  // The texture views the vector's own bytes, so `memory` has to outlive `texture`.
  EXPECT_EQ(texture->bytes().data(), memory.data()) << "no copy";
  EXPECT_EQ(texture->bytes().size(), memory.size());
}

}  // namespace
}  // namespace lomund::platform::gfx
