#pragma once
// A one-shot relative timer a thread can block on (timerfd on CLOCK_MONOTONIC).

#include <cstdint>
#include <memory>

namespace lomund::platform {

class WaitableTimer {
 public:
  virtual ~WaitableTimer() = default;
  // Arms the timer to fire once after `due_100ns` units of 100 ns (> 0).
  virtual bool SetRelative(std::int64_t due_100ns) = 0;
  // Blocks until the armed timer fires. False when the wait failed.
  virtual bool Wait() = 0;
};

// A monotonic timer, or null when the system cannot make one. Every Linux
// timer is high-resolution, so the flag changes nothing here.
std::unique_ptr<WaitableTimer> CreateWaitableTimer(bool high_resolution);

}  // namespace lomund::platform
