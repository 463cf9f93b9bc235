/*
 * Fans audio units out to bounded per-consumer queues, and keeps an optional history, bounded by
 * unit count, that primes new subscriptions from a given pts. Publish records the furthest end
 * time, adds the unit to the history and pushes it into each subscription while holding the bus
 * lock, so a subscription's lock is always taken inside the bus lock. A full subscription drops
 * its oldest unit and counts it in Dropped. Close empties the history and ends every subscription,
 * and a later Subscribe hands out one already closed.
 */
#include "lomund/daemon/audio_bus.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace lomund::daemon {

// A capacity of 0 is raised to 1, so a push always keeps the newest unit.
AudioBus::Subscription::Subscription(std::uint64_t capacity) : capacity_(std::max<std::uint64_t>(capacity, 1)) {}

AudioBus::Unit AudioBus::Subscription::TryPop() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return nullptr;
  Unit unit = std::move(queue_.front());
  queue_.pop_front();
  return unit;
}

void AudioBus::Subscription::Close() {
  CloseAndRing([this] { queue_.clear(); });
}

void AudioBus::Subscription::Push(const Unit& unit) {
  Bell bell;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // With capacity 4 and 4 units queued, one oldest unit goes and dropped_ grows by 1 before the
    // new one is added.
    while (queue_.size() >= capacity_) {
      queue_.pop_front();
      ++dropped_;
    }
    queue_.push_back(unit);
    bell = bell_;
  }
  // Outside the lock, which the woken consumer takes at once.
  bell.RingForQueued();
}

void AudioBus::Subscription::Prime(std::vector<Unit> units) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  // Replaces any earlier count rather than adding to it.
  primed_ = units.size();
  queue_.insert(queue_.end(), std::make_move_iterator(units.begin()), std::make_move_iterator(units.end()));
  // Room for the whole primed run and 16 units more; never lowered again.
  capacity_ = std::max<std::uint64_t>(capacity_, primed_ + 16);
}

void AudioBus::Publish(Unit unit) {
  if (!unit) return;
  std::lock_guard lock(mutex_);
  if (closed_) return;
  // The max keeps NextPts from moving back when a unit ends earlier than one already published.
  next_pts_ = std::max(next_pts_, unit->pts + unit->duration);
  if (history_limit_ != 0) {
    history_.push_back(unit);
    while (history_.size() > history_limit_) history_.pop_front();
  }
  for (const auto& subscription : subscriptions_.UnderLock()) subscription->Push(unit);
}

void AudioBus::SetHistoryLimit(std::uint64_t units) {
  std::lock_guard lock(mutex_);
  history_limit_ = units;
  while (history_.size() > history_limit_) history_.pop_front();
}

std::shared_ptr<AudioBus::Subscription> AudioBus::Subscribe(std::uint64_t capacity, std::int64_t since_pts) {
  std::lock_guard lock(mutex_);
  auto subscription = std::make_shared<Subscription>(capacity);
  if (closed_) {
    subscription->Close();
    return subscription;
  }
  // A negative since_pts takes nothing from the history.
  if (since_pts >= 0) {
    std::vector<Unit> units;
    // Keeps units still sounding after since_pts: pts 100 with duration 50 ends at 150, so it is
    // taken for since_pts 120 but not for 150.
    std::copy_if(history_.begin(), history_.end(), std::back_inserter(units),
                 [since_pts](const Unit& unit) { return unit->pts + unit->duration > since_pts; });
    if (!units.empty()) subscription->Prime(std::move(units));
  }
  subscriptions_.AddUnderLock(subscription);
  return subscription;
}

void AudioBus::Unsubscribe(const std::shared_ptr<Subscription>& subscription) { subscriptions_.Remove(subscription); }

void AudioBus::Close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    history_.clear();
  }
  EndSubscriptions();
}

void AudioBus::EndSubscriptions() { subscriptions_.CloseAll(); }

std::uint64_t AudioBus::SubscriberCount() const { return subscriptions_.Count(); }

std::int64_t AudioBus::NextPts() const {
  std::lock_guard lock(mutex_);
  return next_pts_;
}

}  // namespace lomund::daemon
