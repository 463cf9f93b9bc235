#pragma once
// Scales a BGRA texture of any size into an NV12 texture of a fixed size,
// keeping its shape (black bars where the shapes differ), and converts
// full-range RGB to BT.709 limited-range YCbCr.

#include <cstdint>
#include <memory>

#include "lomund/platform/gfx/device.h"

namespace lomund::encode {

class VideoProcessor {
 public:
  virtual ~VideoProcessor() = default;
  // Converts the whole of `source` (BGRA, on the processor's device) into the
  // next of four output textures and returns it. The content stays until the
  // fourth following call; copy it before then.
  virtual platform::gfx::Texture2D* ToNv12(platform::gfx::Texture2D* source) = 0;
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
};

// The device must outlive the processor.
std::unique_ptr<VideoProcessor> CreateVideoProcessor(platform::gfx::Device* device, std::uint32_t width,
                                                     std::uint32_t height);

}  // namespace lomund::encode
