#pragma once
// Fan-out of one stream's AAC access units. A full subscription drops its
// oldest units; a new one can be primed with the history from a given pts.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "lomund/daemon/bus_subscription.h"
#include "lomund/daemon/subscription_list.h"
#include "lomund/doorbell.h"
#include "lomund/encode/encoded_media.h"

namespace lomund::daemon {

class AudioBus {
 public:
  using Unit = std::shared_ptr<const encode::EncodedAudioFrame>;

  // One consumer's queue; consumers poll it with TryPop.
  class Subscription : public BusSubscription {
   public:
    // A capacity of 0 is taken as 1.
    explicit Subscription(std::uint64_t capacity);

    // The oldest queued unit, or null at once.
    Unit TryPop();
    void Close();

   private:
    friend class AudioBus;
    void Push(const Unit& unit);
    void Prime(std::vector<Unit> units);

    std::deque<Unit> queue_;
    std::uint64_t capacity_;
  };

  AudioBus() = default;
  AudioBus(const AudioBus&) = delete;
  AudioBus& operator=(const AudioBus&) = delete;

  // Hands one unit to the history and every subscription; null, or anything
  // after Close, is ignored.
  void Publish(Unit unit);
  // 0 keeps no history. Trims at once.
  void SetHistoryLimit(std::uint64_t units);
  // With since_pts >= 0, primes the subscription with the history units
  // still playing at since_pts or later. Never returns null; a closed bus
  // hands out a closed subscription.
  std::shared_ptr<Subscription> Subscribe(std::uint64_t capacity, std::int64_t since_pts);
  void Unsubscribe(const std::shared_ptr<Subscription>& subscription);
  // Closes the bus for good, empties the history and closes every subscription.
  void Close();
  // Closes every current subscription; the bus stays open and keeps its
  // history.
  void EndSubscriptions();
  std::uint64_t SubscriberCount() const;
  // Where a producer taking over continues: the end (pts plus duration) of
  // the latest unit published so far, 0 before any.
  std::int64_t NextPts() const;

 private:
  mutable std::mutex mutex_;
  SubscriptionList<Subscription> subscriptions_{mutex_};
  std::deque<Unit> history_;
  std::uint64_t history_limit_ = 0;
  std::int64_t next_pts_ = 0;
  bool closed_ = false;
};

}  // namespace lomund::daemon
