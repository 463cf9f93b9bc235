#pragma once
// Scales a BGRA texture of any size into an NV12 texture of a fixed size,
// keeping its shape (black bars where the shapes differ), and converts
// full-range RGB to BT.709 limited-range YCbCr.

#include <cstdint>
#include <memory>

#include "lomund/platform/gfx/device.h"
#include "lomund/platform/gfx/rect.h"

namespace lomund::encode {

class VideoProcessor {
 public:
  virtual ~VideoProcessor() = default;
  // Converts `source` (BGRA, on the processor's device) into the next of
  // four output textures and returns it. The content stays until the fourth
  // following call; copy it before then. `changed` (in the source's pixels)
  // holds every pixel in which `source` may differ from the previous call's:
  // the output is what converting the whole gives, but only what the
  // changes reach is converted again.
  virtual platform::gfx::Texture2D* ToNv12(platform::gfx::Texture2D* source,
                                           const platform::gfx::Rect& changed) = 0;
  // The same with every pixel counted as changed.
  platform::gfx::Texture2D* ToNv12(platform::gfx::Texture2D* source) {
    return ToNv12(source, platform::gfx::kWholePicture);
  }
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
};

// The device must outlive the processor.
std::unique_ptr<VideoProcessor> CreateVideoProcessor(platform::gfx::Device* device, std::uint32_t width,
                                                     std::uint32_t height);

}  // namespace lomund::encode
