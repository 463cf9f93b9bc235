#pragma once
// Waits for a condition another thread makes true, polling.

#include <chrono>
#include <functional>
#include <thread>

namespace lomund::test {

// True as soon as `condition` holds; false when it still does not after `timeout`.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace lomund::test
