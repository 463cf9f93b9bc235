#pragma once
// What a subscription of the frame bus and of the audio bus keep alike: the
// lock, whether it is closed, what it dropped and was primed with, and the
// doorbell it rings.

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
  // for a consumer that waits on several queues at once.
  void RingOnChange(std::shared_ptr<Doorbell> doorbell);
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

  mutable std::mutex mutex_;
  bool closed_ = false;
  std::uint64_t dropped_ = 0;
  std::uint64_t primed_ = 0;
  std::shared_ptr<Doorbell> doorbell_;
};

}  // namespace lomund::daemon
