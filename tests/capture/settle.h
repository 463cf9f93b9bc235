#pragma once
// Waits until half a second passes in which `count` (of pictures a capture
// delivered) stays the same: the capture has nothing left to deliver. Gives
// up after 20 s.

#include <chrono>
#include <cstddef>
#include <thread>

namespace lomund::capture {

template <typename Count>
void WaitUntilSettled(Count count) {
  for (int round = 0; round < 40; ++round) {
    const std::size_t before = count();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (count() == before) return;
  }
}

}  // namespace lomund::capture
