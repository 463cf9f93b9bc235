/*
 * Holds the lock, closed flag, counters and doorbell that both buses' subscriptions share; a push
 * copies the bell under the lock and rings it after releasing it.
 */
#include "lomund/daemon/bus_subscription.h"

#include <utility>

namespace lomund::daemon {

void BusSubscription::RingOnChange(std::shared_ptr<Doorbell> doorbell, std::chrono::nanoseconds may_wait) {
  std::lock_guard lock(mutex_);
  bell_ = {std::move(doorbell), may_wait};
}

void BusSubscription::Bell::RingForQueued() const {
  if (!doorbell) return;
  // A zero or negative may_wait rings at once.
  if (may_wait > std::chrono::nanoseconds::zero()) {
    doorbell->RingBy(std::chrono::steady_clock::now() + may_wait);
  } else {
    doorbell->Ring();
  }
}

std::uint64_t BusSubscription::Dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

std::uint64_t BusSubscription::PrimedCount() const {
  std::lock_guard lock(mutex_);
  return primed_;
}

bool BusSubscription::IsClosed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void BusSubscription::CloseAndRing(const std::function<void()>& empty_queue) {
  std::shared_ptr<Doorbell> doorbell;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    empty_queue();
    doorbell = bell_.doorbell;
  }
  // Closing ignores may_wait and rings at once.
  if (doorbell) doorbell->Ring();
}

}  // namespace lomund::daemon
