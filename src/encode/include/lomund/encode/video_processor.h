#pragma once
// Scales a BGRA texture of any size into an NV12 texture of a fixed size,
// keeping its shape (black bars where the shapes differ), and converts
// full-range RGB to BT.709 limited-range YCbCr.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "lomund/platform/gfx/device.h"
#include "lomund/platform/gfx/rect.h"

namespace lomund::encode {

class VideoProcessor {
 public:
  // How many output textures a processor has.
  static constexpr std::size_t kOutputs = 3;

  virtual ~VideoProcessor() = default;
  // Converts `source` (BGRA, on the processor's device) into output texture
  // `output` (below kOutputs) and returns it; the other outputs keep what
  // they hold. `changed` (in the source's pixels) holds every pixel in which
  // `source` may differ from the previous call's, whichever output that
  // wrote: the output is what converting the whole gives, but only what the
  // changes since it was last written reach is converted again. The output
  // is written under the device lock; the caller sees that nothing reads it
  // meanwhile.
  virtual const platform::gfx::TexturePtr& ToNv12(platform::gfx::Texture2D* source,
                                                  const platform::gfx::Rect& changed, std::size_t output) = 0;
  // The same with every pixel counted as changed.
  const platform::gfx::TexturePtr& ToNv12(platform::gfx::Texture2D* source, std::size_t output = 0) {
    return ToNv12(source, platform::gfx::kWholePicture, output);
  }
  virtual std::uint32_t width() const = 0;
  virtual std::uint32_t height() const = 0;
};

// The device must outlive the processor.
std::unique_ptr<VideoProcessor> CreateVideoProcessor(platform::gfx::Device* device, std::uint32_t width,
                                                     std::uint32_t height);

}  // namespace lomund::encode
