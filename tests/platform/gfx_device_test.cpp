#include <gtest/gtest.h>

#include "lomund/platform/gfx/device.h"

namespace {

using namespace lomund::platform::gfx;

TEST(GraphicsDevice, TexturesAndCopies) {
  const DevicePtr device = CreateGraphicsDevice();
  TexturePtr a, b, nv12, other_size;
  ASSERT_EQ(device->CreateTexture2D(PixelFormat::Bgra, 33, 2, &a), lomund::S_OK);
  ASSERT_EQ(device->CreateTexture2D(PixelFormat::Bgra, 33, 2, &b), lomund::S_OK);
  EXPECT_GE(a->pitch(), 33u * 4);
  EXPECT_EQ(a->bytes().size(), a->pitch() * 2u);
  a->bytes()[5] = 7;
  {
    auto lock = device->Lock();
    EXPECT_EQ(device->CopyResource(b.get(), a.get()), lomund::S_OK);
  }
  EXPECT_EQ(b->bytes()[5], 7);

  ASSERT_EQ(device->CreateTexture2D(PixelFormat::Nv12, 4, 4, &nv12), lomund::S_OK);
  EXPECT_EQ(nv12->bytes().size(), nv12->pitch() * 6u);
  EXPECT_EQ(nv12->chroma().size(), nv12->pitch() * 2u);
  ASSERT_EQ(device->CreateTexture2D(PixelFormat::Bgra, 32, 2, &other_size), lomund::S_OK);

  EXPECT_EQ(device->CopyResource(nv12.get(), a.get()), lomund::E_INVALIDARG);
  EXPECT_EQ(device->CopyResource(other_size.get(), a.get()), lomund::E_INVALIDARG);
  const DevicePtr second = CreateGraphicsDevice();
  EXPECT_EQ(second->CopyResource(b.get(), a.get()), lomund::E_INVALIDARG);

  TexturePtr bad;
  EXPECT_EQ(device->CreateTexture2D(PixelFormat::Nv12, 3, 4, &bad), lomund::E_INVALIDARG);
  EXPECT_EQ(device->CreateTexture2D(PixelFormat::Bgra, 0, 4, &bad), lomund::E_INVALIDARG);
  EXPECT_EQ(bad, nullptr);
}

}  // namespace
