#pragma once
// The graphics device: textures in CPU memory, BGRA or NV12. There is no GPU
// and no immediate context to protect, but one lock per device serialises
// the work on its textures across threads: the video processor converts
// under it. A texture lent to a reader that keeps it past the call (the
// encoder reading a picture in place) is kept from writers by its lender.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "lomund/hresult.h"

namespace lomund::platform::gfx {

enum class PixelFormat : std::uint32_t { Bgra, Nv12 };

class Device;

// A picture in memory. BGRA: `height` rows of `pitch` bytes. NV12: the luma
// plane (`height` rows of `pitch` bytes) followed by the interleaved chroma
// plane (`height / 2` rows of `pitch` bytes).
class Texture2D {
 public:
  Texture2D(Device* device, PixelFormat format, std::uint32_t width, std::uint32_t height);
  // A BGRA texture over memory it does not own (a capture buffer the X server
  // writes into): `height` rows of `pitch` bytes that outlive the texture.
  Texture2D(Device* device, std::uint32_t width, std::uint32_t height, std::uint32_t pitch,
            std::span<std::uint8_t> memory);
  Texture2D(const Texture2D&) = delete;
  Texture2D& operator=(const Texture2D&) = delete;

  Device* device() const noexcept { return device_; }
  PixelFormat format() const noexcept { return format_; }
  std::uint32_t width() const noexcept { return width_; }
  std::uint32_t height() const noexcept { return height_; }
  std::uint32_t pitch() const noexcept { return pitch_; }
  std::span<std::uint8_t> bytes() noexcept { return bytes_; }
  std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
  // NV12 only: the chroma plane.
  std::span<std::uint8_t> chroma() noexcept;
  std::span<const std::uint8_t> chroma() const noexcept;

 private:
  Device* device_;
  PixelFormat format_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::uint32_t pitch_;
  std::vector<std::uint8_t> storage_;  // empty for a texture over outside memory
  std::span<std::uint8_t> bytes_;
};

using TexturePtr = std::shared_ptr<Texture2D>;

class Device : public std::enable_shared_from_this<Device> {
 public:
  // The one lock work on this device's textures takes.
  [[nodiscard]] std::unique_lock<std::mutex> Lock() { return std::unique_lock(mutex_); }

  // A zeroed texture; E_INVALIDARG for a zero size or odd NV12 dimensions.
  HRESULT CreateTexture2D(PixelFormat format, std::uint32_t width, std::uint32_t height, TexturePtr* texture);
  // BGRA over outside memory (see Texture2D); E_INVALIDARG when the memory
  // cannot hold the picture.
  HRESULT WrapTexture2D(std::uint32_t width, std::uint32_t height, std::uint32_t pitch,
                        std::span<std::uint8_t> memory, TexturePtr* texture);

 private:
  std::mutex mutex_;
};

using DevicePtr = std::shared_ptr<Device>;

DevicePtr CreateGraphicsDevice();

}  // namespace lomund::platform::gfx
