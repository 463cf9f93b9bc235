/*
 * Creates textures in CPU memory after checking their size and format. PitchOf rounds each row up
 * to whole 64-byte units, and SizeOf counts the rows, with NV12 adding half the height again for
 * chroma. The two Device methods reject bad sizes first, so the Texture2D constructors take their
 * arguments as given. An owned texture views a zero-filled vector, and a wrapped one views the
 * front of the caller's memory.
 */
#include "lomund/platform/gfx/device.h"

namespace lomund::platform::gfx {
namespace {

// Example: BGRA at width 100 gives 400 bytes, rounded up to 448; NV12 at width 100 gives 100,
// rounded up to 128.
std::uint32_t PitchOf(PixelFormat format, std::uint32_t width) {
  const std::uint32_t row = format == PixelFormat::Bgra ? width * 4 : width;
  return (row + 63u) & ~63u;  // a pitch of whole 64-byte units, as GPU textures have
}

std::size_t SizeOf(PixelFormat format, std::uint32_t pitch, std::uint32_t height) {
  const std::size_t rows = format == PixelFormat::Bgra ? height : height + height / 2;
  return static_cast<std::size_t>(pitch) * rows;
}

}  // namespace

Texture2D::Texture2D(Device* device, PixelFormat format, std::uint32_t width, std::uint32_t height)
    : device_(device),
      format_(format),
      width_(width),
      height_(height),
      pitch_(PitchOf(format, width)),
      storage_(SizeOf(format, pitch_, height)),
      bytes_(storage_) {}

Texture2D::Texture2D(Device* device, std::uint32_t width, std::uint32_t height, std::uint32_t pitch,
                     std::span<std::uint8_t> memory)
    : device_(device),
      format_(PixelFormat::Bgra),
      width_(width),
      height_(height),
      pitch_(pitch),
      bytes_(memory.first(SizeOf(PixelFormat::Bgra, pitch, height))) {}

std::span<std::uint8_t> Texture2D::chroma() noexcept {
  // For a BGRA texture this offset is the end of bytes_, so the span comes back empty.
  return bytes_.subspan(static_cast<std::size_t>(pitch_) * height_);
}

std::span<const std::uint8_t> Texture2D::chroma() const noexcept {
  return bytes_.subspan(static_cast<std::size_t>(pitch_) * height_);
}

HRESULT Device::CreateTexture2D(PixelFormat format, std::uint32_t width, std::uint32_t height, TexturePtr* texture) {
  if (texture == nullptr) return E_POINTER;
  if (width == 0 || height == 0 || width > 16384 || height > 16384) return E_INVALIDARG;
  if (format == PixelFormat::Nv12 && (width % 2 != 0 || height % 2 != 0)) return E_INVALIDARG;
  *texture = std::make_shared<Texture2D>(this, format, width, height);
  return S_OK;
}

HRESULT Device::WrapTexture2D(std::uint32_t width, std::uint32_t height, std::uint32_t pitch,
                              std::span<std::uint8_t> memory, TexturePtr* texture) {
  if (texture == nullptr) return E_POINTER;
  // The width bound is tested earlier in the same condition, so width * 4 cannot overflow here.
  if (width == 0 || height == 0 || width > 16384 || height > 16384 || pitch < width * 4 ||
      memory.size() < SizeOf(PixelFormat::Bgra, pitch, height)) {
    return E_INVALIDARG;
  }
  *texture = std::make_shared<Texture2D>(this, width, height, pitch, memory);
  return S_OK;
}

DevicePtr CreateGraphicsDevice() { return std::make_shared<Device>(); }

}  // namespace lomund::platform::gfx
