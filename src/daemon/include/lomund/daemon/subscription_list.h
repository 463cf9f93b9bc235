#pragma once
// The subscriptions of a bus, kept under the bus's own lock (which guards the
// bus's history too), and what the frame and audio buses do with them alike.

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace lomund::daemon {

// `Subscription` has Close(), which may take its own lock: the bus lock is
// never held while a subscription is closed.
template <typename Subscription>
class SubscriptionList {
 public:
  using Entry = std::shared_ptr<Subscription>;

  explicit SubscriptionList(std::mutex& bus_mutex) : bus_mutex_(bus_mutex) {}
  SubscriptionList(const SubscriptionList&) = delete;
  SubscriptionList& operator=(const SubscriptionList&) = delete;

  // Under the bus lock.
  void AddUnderLock(Entry subscription) { entries_.push_back(std::move(subscription)); }
  const std::vector<Entry>& UnderLock() const { return entries_; }

  // Closes the subscription, then takes it off the list; null is ignored.
  void Remove(const Entry& subscription) {
    if (!subscription) return;
    subscription->Close();
    std::lock_guard lock(bus_mutex_);
    std::erase(entries_, subscription);
  }

  // Empties the list under the bus lock, then closes what it held.
  void CloseAll() {
    std::vector<Entry> entries;
    {
      std::lock_guard lock(bus_mutex_);
      entries.swap(entries_);
    }
    for (const auto& subscription : entries) subscription->Close();
  }

  std::uint64_t Count() const {
    std::lock_guard lock(bus_mutex_);
    return entries_.size();
  }

 private:
  std::mutex& bus_mutex_;
  std::vector<Entry> entries_;
};

}  // namespace lomund::daemon
