#pragma once
// What every capturer keeps: its name and current size, whether its target
// still lives, and the callback frames go to, called under the capturer's lock.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "lomund/capture/capturer.h"
#include "lomund/error.h"

namespace lomund::capture {

class CapturerBase : public ICapturer {
 public:
  std::uint32_t width() const override { return width_.load(); }
  std::uint32_t height() const override { return height_.load(); }
  const std::string& name() const override { return name_; }
  bool alive() const override { return alive_.load(); }

 protected:
  // Keeps the callback on the first Start; false on any later one.
  bool BeginStart(FrameCallback callback) {
    LOMUND_CHECK(callback != nullptr, "a capturer needs somewhere to send frames");
    if (started_.exchange(true)) return false;
    std::lock_guard lock(mutex_);
    callback_ = std::move(callback);
    return true;
  }
  // True once, for the Stop that follows a Start.
  bool BeginStop() { return started_.exchange(false); }
  // Ends a Stop: the callback is not called again.
  void DropCallback() {
    std::lock_guard lock(mutex_);
    callback_ = nullptr;
  }
  void Deliver(const CapturedFrame& frame) {
    std::lock_guard lock(mutex_);
    if (callback_) callback_(frame);
  }

  std::string name_;
  std::atomic<std::uint32_t> width_{0};
  std::atomic<std::uint32_t> height_{0};
  std::atomic<bool> started_{false};
  std::atomic<bool> alive_{true};

 private:
  FrameCallback callback_;
  std::mutex mutex_;  // guards callback_
};

}  // namespace lomund::capture
