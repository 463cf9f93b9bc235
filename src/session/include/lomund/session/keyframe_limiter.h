#pragma once
// Every keyframe request of one share, from any viewer or RTSP player, goes
// through one limiter: a forced keyframe costs every viewer bandwidth, so at
// most one is forced per interval however often anyone asks.

#include <cstdint>
#include <functional>
#include <mutex>

namespace lomund::session {

class KeyframeLimiter {
 public:
  // Steady-clock nanoseconds.
  using Now = std::function<std::int64_t()>;
  static constexpr std::int64_t kIntervalNs = 500'000'000;

  // `force` asks the encoder for a keyframe; it is called with no lock held.
  KeyframeLimiter(std::function<void()> force, Now now);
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
  bool TakeTurn(std::int64_t now);

  std::function<void()> force_;
  Now now_;
  std::mutex mutex_;
  bool forced_any_ = false;
  std::int64_t last_forced_ = 0;
  bool kept_ = false;
};

}  // namespace lomund::session
