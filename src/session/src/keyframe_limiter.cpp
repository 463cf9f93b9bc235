/*
 * Passes keyframe requests to force at most once per kInterval. A request inside the interval is
 * kept, and Poll forces it once the interval has passed. force runs outside the mutex.
 */
#include "lomund/session/keyframe_limiter.h"

#include <utility>

namespace lomund::session {

KeyframeLimiter::KeyframeLimiter(std::function<void()> force, std::shared_ptr<IClock> clock)
    : force_(std::move(force)), clock_(std::move(clock)) {}

bool KeyframeLimiter::TakeTurn(SteadyTimePoint now) {
  if (forced_any_ && now - last_forced_ < kInterval) return false;
  forced_any_ = true;
  last_forced_ = now;
  kept_ = false;
  return true;
}

void KeyframeLimiter::Request() {
  const SteadyTimePoint now = clock_->Now();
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
  const SteadyTimePoint now = clock_->Now();
  {
    std::lock_guard lock(mutex_);
    if (!kept_ || !TakeTurn(now)) return;
  }
  force_();
}

}  // namespace lomund::session
