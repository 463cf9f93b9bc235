#include "lomund/session/keyframe_limiter.h"

#include <utility>

namespace lomund::session {

KeyframeLimiter::KeyframeLimiter(std::function<void()> force, Now now)
    : force_(std::move(force)), now_(std::move(now)) {}

bool KeyframeLimiter::TakeTurn(std::int64_t now) {
  if (forced_any_ && now - last_forced_ < kIntervalNs) return false;
  forced_any_ = true;
  last_forced_ = now;
  kept_ = false;
  return true;
}

void KeyframeLimiter::Request() {
  const std::int64_t now = now_();
  {
    std::lock_guard lock(mutex_);
    if (!TakeTurn(now)) {
      kept_ = true;
      return;
    }
  }
  force_();
}

void KeyframeLimiter::Poll() {
  const std::int64_t now = now_();
  {
    std::lock_guard lock(mutex_);
    if (!kept_ || !TakeTurn(now)) return;
  }
  force_();
}

}  // namespace lomund::session
