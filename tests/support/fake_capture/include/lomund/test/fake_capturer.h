#pragma once
// A video capturer the test fires by hand: each Fire hands one BGRA picture,
// painted a grey level where it changed, stamped as the test says, to the
// capture callback.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "lomund/capture/capturer.h"
#include "lomund/platform/gfx/device.h"
#include "lomund/platform/gfx/rect.h"

namespace lomund::test {

class FakeCapturer final : public capture::ICapturer {
 public:
  FakeCapturer(platform::gfx::Device& device, std::uint32_t width, std::uint32_t height)
      : width_(width), height_(height) {
    device.CreateTexture2D(platform::gfx::PixelFormat::Bgra, width, height, &texture_);
  }

  std::atomic<bool> is_alive{true};

  // Delivers one picture when started; false when no callback is set. The
  // grey is painted into `changed` only, and the picture says so.
  bool Fire(std::int64_t timestamp, std::uint8_t grey = 128,
            const platform::gfx::Rect& changed = platform::gfx::kWholePicture) {
    std::lock_guard lock(mutex_);
    if (!callback_) return false;
    const platform::gfx::Rect painted = platform::gfx::ClippedTo(changed, width_, height_);
    for (std::uint32_t y = painted.top; y < painted.bottom; ++y) {
      std::memset(texture_->bytes().data() + std::size_t{y} * texture_->pitch() + 4 * std::size_t{painted.left}, grey,
                  4 * std::size_t{painted.right - painted.left});
    }
    callback_({texture_.get(), width_, height_, timestamp, changed});
    return true;
  }

  void Start(FrameCallback callback) override {
    std::lock_guard lock(mutex_);
    callback_ = std::move(callback);
  }
  void Stop() override {
    std::lock_guard lock(mutex_);
    callback_ = nullptr;
  }
  // The picture as the last Fire left it.
  const platform::gfx::TexturePtr& texture() const { return texture_; }
  std::uint32_t width() const override { return width_; }
  std::uint32_t height() const override { return height_; }
  const std::string& name() const override { return name_; }
  bool alive() const override { return is_alive.load(); }

 private:
  std::uint32_t width_;
  std::uint32_t height_;
  std::string name_ = "fake capture";
  std::mutex mutex_;
  FrameCallback callback_;
  platform::gfx::TexturePtr texture_;
};

}  // namespace lomund::test
