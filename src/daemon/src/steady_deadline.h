#pragma once
// A steady-clock deadline a time-out from now, for the waits of the daemon.

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace lomund::daemon {

inline std::chrono::steady_clock::time_point SteadyDeadline(std::uint64_t timeout_ms) {
  // Beyond a day a wait is as good as endless; the cap keeps the sum in range.
  constexpr std::uint64_t kLongest = 24ull * 60 * 60 * 1000;
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min(timeout_ms, kLongest));
}

}  // namespace lomund::daemon
