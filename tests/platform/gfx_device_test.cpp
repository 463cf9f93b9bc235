/*
 * Checks that the graphics device makes BGRA and NV12 textures whose byte spans follow from pitch
 * and height, and that an odd NV12 width or a zero width gives E_INVALIDARG and leaves the output
 * null.
 */
#include <gtest/gtest.h>

#include "lomund/platform/gfx/device.h"

namespace {

using namespace lomund::platform::gfx;

TEST(GraphicsDevice, Textures) {
  const DevicePtr device = CreateGraphicsDevice();
  TexturePtr a, nv12;
  ASSERT_EQ(device->CreateTexture2D(PixelFormat::Bgra, 33, 2, &a), lomund::S_OK);
  EXPECT_GE(a->pitch(), 33u * 4);
  EXPECT_EQ(a->bytes().size(), a->pitch() * 2u);

  ASSERT_EQ(device->CreateTexture2D(PixelFormat::Nv12, 4, 4, &nv12), lomund::S_OK);
  // A 4×4 NV12 texture spans 4 luma rows plus 2 chroma rows, 6 pitch rows in all, and its chroma
  // view is the last 2 of them.
  EXPECT_EQ(nv12->bytes().size(), nv12->pitch() * 6u);
  EXPECT_EQ(nv12->chroma().size(), nv12->pitch() * 2u);

  TexturePtr bad;
  EXPECT_EQ(device->CreateTexture2D(PixelFormat::Nv12, 3, 4, &bad), lomund::E_INVALIDARG);
  EXPECT_EQ(device->CreateTexture2D(PixelFormat::Bgra, 0, 4, &bad), lomund::E_INVALIDARG);
  EXPECT_EQ(bad, nullptr);
}

}  // namespace
