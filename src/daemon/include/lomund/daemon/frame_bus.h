#pragma once
// Fan-out of one stream's H.264 access units to bounded, keyframe-aware
// subscriptions, with an optional history that primes new subscribers.

#include <condition_variable>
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

class FrameBus {
 public:
  using Frame = std::shared_ptr<const encode::EncodedFrame>;

  // One consumer's queue. It takes nothing before a keyframe; when full it
  // empties itself and waits for the next keyframe.
  // Dropped() counts the frames the consumer does not get from its first
  // keyframe on: those lost to an overflow and those skipped while waiting for
  // the next keyframe.
  class Subscription : public BusSubscription {
   public:
    // A `byte_limit` of 0 bounds the queue by frames only.
    explicit Subscription(std::uint64_t capacity, std::uint64_t byte_limit = 0);

    // The oldest queued frame, waiting up to the time-out; null on time-out or
    // once closed.
    Frame PopFor(std::uint64_t timeout_ms);
    void Close();
    // pts of the oldest queued frame, -1 when the queue is empty.
    std::int64_t FirstQueuedPts() const;

   private:
    friend class FrameBus;
    void Push(const Frame& frame);
    void Prime(std::vector<Frame> run);

    std::condition_variable wake_;
    std::deque<Frame> queue_;
    std::uint64_t queued_bytes_ = 0;
    std::uint64_t capacity_;
    const std::uint64_t nominal_capacity_;
    const std::uint64_t byte_limit_;
    bool waiting_for_keyframe_ = true;
    bool started_ = false;  // a keyframe or a primed run was taken
  };

  FrameBus() = default;
  FrameBus(const FrameBus&) = delete;
  FrameBus& operator=(const FrameBus&) = delete;

  // Hands one frame to every subscription and to the history; null is
  // ignored. Called by the one current producer; never waits for a consumer.
  void Publish(Frame frame);
  // 0 keeps no history. Trims at once.
  void SetHistoryLimit(std::uint64_t frames);
  // Bounds the history and the queue of each later subscription by the bytes
  // of the frames they hold as well (0, the initial value: no bound). The
  // history then drops its oldest frames up to the next keyframe; a queue
  // overflows as when it is full. For producers whose frame sizes others
  // choose.
  void SetByteLimit(std::uint64_t bytes);
  // With want_frames non-zero, primes the subscription with the history run
  // that starts at the newest keyframe leaving at least want_frames frames
  // (else at the oldest keyframe). Never returns null; a closed bus hands out
  // a closed subscription.
  std::shared_ptr<Subscription> Subscribe(std::uint64_t capacity, std::uint64_t want_frames);
  void Unsubscribe(const std::shared_ptr<Subscription>& subscription);
  // Closes the bus for good and every subscription.
  void Close();
  // Closes every current subscription; the bus stays open and keeps its
  // history, so later subscribers are served as before.
  void EndSubscriptions();
  std::uint64_t SubscriberCount() const;
  // Where a producer taking over continues: the end (pts plus duration) of
  // the latest frame published so far, 0 before any.
  std::int64_t NextPts() const;
  // Keyframes published so far.
  std::uint64_t KeyframeCount() const;
  // Waits until more than `count` keyframes were published or the bus is
  // closed (true), or until the time-out has passed (false).
  bool WaitKeyframeAfter(std::uint64_t count, std::uint64_t timeout_ms);

 private:
  // Under the bus lock: drops the oldest history frames beyond the limits.
  void TrimHistory();

  mutable std::mutex mutex_;
  SubscriptionList<Subscription> subscriptions_{mutex_};
  std::deque<Frame> history_;
  std::uint64_t history_bytes_ = 0;
  std::uint64_t history_limit_ = 0;
  std::uint64_t keyframes_ = 0;
  std::int64_t next_pts_ = 0;
  std::condition_variable keyframe_published_;
  std::uint64_t byte_limit_ = 0;
  bool closed_ = false;
};

}  // namespace lomund::daemon
