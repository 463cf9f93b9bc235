#pragma once
// An H.264 encoder that gives one small access unit per picture, the first
// a keyframe, and records what it was asked to do.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lomund/clock.h"
#include "lomund/encode/h264_encoder.h"

namespace lomund::session::test {

class FakeH264Encoder final : public encode::H264Encoder {
 public:
  std::atomic<int> keyframe_requests{0};
  std::atomic<bool> fail{false};  // every encode throws
  // The next encode takes this long: the encode thread is held up, as by an
  // overloaded machine or a stopped process.
  std::atomic<std::int64_t> hold_next_ms{0};
  // Called on the encode thread with each texture, while it is encoded.
  // Set before the encoding starts.
  std::function<void(const platform::gfx::TexturePtr&)> on_texture;

  std::vector<std::int64_t> Pts() const {
    std::lock_guard lock(mutex_);
    return pts_;
  }
  std::size_t Encodes() const {
    std::lock_guard lock(mutex_);
    return pts_.size();
  }
  // When the first picture was encoded.
  SteadyTimePoint FirstEncode() const {
    std::lock_guard lock(mutex_);
    return encoded_at_.empty() ? SteadyTimePoint{} : encoded_at_.front();
  }
  // When each picture was encoded.
  std::vector<SteadyTimePoint> EncodedAt() const {
    std::lock_guard lock(mutex_);
    return encoded_at_;
  }

  void Encode(std::span<const std::uint8_t>, std::int64_t, std::vector<encode::EncodedFrame>&) override {
    throw std::logic_error("the capture source encodes textures");
  }
  void EncodeTexture(const platform::gfx::TexturePtr& texture, std::int64_t pts,
                     std::vector<encode::EncodedFrame>& out) override {
    if (on_texture) on_texture(texture);
    bool failing = false;
    {
      // Whether this encode fails is settled before it is counted, so a test
      // that waits for a count and then clears `fail` fails exactly that many.
      std::lock_guard lock(mutex_);
      failing = fail.load();
      encoded_at_.push_back(SteadyClock::now());
      pts_.push_back(pts);
    }
    if (const std::int64_t hold = hold_next_ms.exchange(0); hold > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(hold));
    }
    if (failing) throw std::runtime_error("fake failure");
    const bool keyframe = next_is_keyframe_.exchange(false);
    out.push_back({{0, 0, 0, 1, static_cast<std::uint8_t>(keyframe ? 0x65 : 0x41), 0x80}, pts, 333'333, keyframe, {}});
  }
  bool gpu_input() const override { return true; }
  void Drain(std::vector<encode::EncodedFrame>&) override {}
  void RequestKeyframe() override {
    ++keyframe_requests;
    next_is_keyframe_ = true;
  }
  std::span<const std::uint8_t> sequence_header() const override { return {}; }
  bool hardware() const override { return false; }
  const std::string& name() const override { return name_; }

 private:
  mutable std::mutex mutex_;
  std::vector<std::int64_t> pts_;
  std::vector<SteadyTimePoint> encoded_at_;
  std::atomic<bool> next_is_keyframe_{true};
  std::string name_ = "fake h264";
};

}  // namespace lomund::session::test
