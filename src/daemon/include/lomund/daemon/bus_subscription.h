#pragma once
// What a subscription of the frame bus and of the audio bus keep alike: the
// lock, whether it is closed, what it dropped and was primed with, and the
// doorbell it rings.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "lomund/doorbell.h"

namespace lomund::daemon {

class BusSubscription {
 public:
  BusSubscription(const BusSubscription&) = delete;
  BusSubscription& operator=(const BusSubscription&) = delete;

  // From now on rings `doorbell` whenever items are queued and when closed:
  // for a consumer that waits on several queues at once. With `may_wait`
  // above zero a queued item lets the consumer take it up to that much later,
  // with whatever else wakes it by then (Doorbell::RingBy); closing rings at
  // once.
  void RingOnChange(std::shared_ptr<Doorbell> doorbell, std::chrono::nanoseconds may_wait = {});
  std::uint64_t Dropped() const;
  // Items given by priming (not the number still queued).
  std::uint64_t PrimedCount() const;
  bool IsClosed() const;

 protected:
  BusSubscription() = default;
  ~BusSubscription() = default;

  // Marks the subscription closed and runs `empty_queue` under the lock, then
  // rings the doorbell.
  void CloseAndRing(const std::function<void()>& empty_queue);

  // The doorbell and how an item queued may wait, copied under the lock by a
  // push and rung after it.
  struct Bell {
    std::shared_ptr<Doorbell> doorbell;
    std::chrono::nanoseconds may_wait{};

    // For an item just queued.
    void RingForQueued() const;
  };

  mutable std::mutex mutex_;
  bool closed_ = false;
  std::uint64_t dropped_ = 0;
  std::uint64_t primed_ = 0;
  Bell bell_;
};

}  // namespace lomund::daemon
