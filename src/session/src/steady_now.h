#pragma once
// The steady clock as one number, for deadlines kept in plain integers.

#include <chrono>
#include <cstdint>

namespace lomund::session {

// Nanoseconds on the steady clock.
inline std::int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace lomund::session
