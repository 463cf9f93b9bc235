#pragma once
// Every keyframe request of one share, from any viewer or RTSP player, goes
// through one limiter: a forced keyframe costs every viewer bandwidth, so at
// most one is forced per interval however often anyone asks.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "lomund/clock.h"

namespace lomund::session {

class KeyframeLimiter {
 public:
  static constexpr std::chrono::milliseconds kInterval{500};

  // `force` asks the encoder for a keyframe; it is called with no lock held.
  // The interval is measured on `clock`.
  KeyframeLimiter(std::function<void()> force, std::shared_ptr<IClock> clock);
  KeyframeLimiter(const KeyframeLimiter&) = delete;
  KeyframeLimiter& operator=(const KeyframeLimiter&) = delete;

  // Any thread. Forces a keyframe at once when none was forced in the last
  // interval; otherwise the request is kept (one for any number) and served
  // by the first Poll after the interval.
  void Request();
  // Serves a kept request once its interval has passed.
  void Poll();

 private:
  // Under the lock: whether a keyframe is forced now, which then counts as
  // the last one.
  bool TakeTurn(SteadyTimePoint now);

  std::function<void()> force_;
  const std::shared_ptr<IClock> clock_;
  std::mutex mutex_;
  bool forced_any_ = false;
  SteadyTimePoint last_forced_{};
  bool kept_ = false;
};

}  // namespace lomund::session
