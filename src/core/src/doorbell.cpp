#include "lomund/doorbell.h"

namespace lomund {

void Doorbell::Ring() {
  {
    std::lock_guard lock(mutex_);
    ringing_ = true;
  }
  rung_.notify_one();
}

void Doorbell::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  rung_.wait_until(lock, deadline, [this] { return ringing_; });
  ringing_ = false;
}

}  // namespace lomund
