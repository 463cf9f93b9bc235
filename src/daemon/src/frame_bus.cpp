#include "lomund/daemon/frame_bus.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "lomund/frame_trace.h"
#include "lomund/log.h"
#include "steady_deadline.h"

namespace lomund::daemon {

namespace {

// The history run a new subscriber is primed with: from the newest keyframe
// that still leaves at least want_frames frames, else from the oldest
// keyframe; empty when the history holds no keyframe.
std::vector<FrameBus::Frame> ChoosePrimingRun(const std::deque<FrameBus::Frame>& history,
                                              std::uint64_t want_frames) {
  const std::size_t size = history.size();
  std::optional<std::size_t> oldest_keyframe;
  std::optional<std::size_t> chosen;
  for (std::size_t i = 0; i < size; ++i) {
    if (!history[i]->keyframe) continue;
    if (!oldest_keyframe) oldest_keyframe = i;
    if (size - i >= want_frames) chosen = i;
  }
  if (!chosen) chosen = oldest_keyframe;
  if (!chosen) return {};
  return {history.begin() + static_cast<std::ptrdiff_t>(*chosen), history.end()};
}

}  // namespace

FrameBus::Subscription::Subscription(std::uint64_t capacity, std::uint64_t byte_limit)
    : capacity_(capacity), nominal_capacity_(capacity), byte_limit_(byte_limit) {}

FrameBus::Frame FrameBus::Subscription::PopFor(std::uint64_t timeout_ms) {
  std::unique_lock lock(mutex_);
  // A time-out of 0 only looks: no clock read, no wait.
  if (timeout_ms != 0) wake_.wait_until(lock, SteadyDeadline(timeout_ms), [this] { return !queue_.empty() || closed_; });
  if (queue_.empty()) return nullptr;
  Frame frame = std::move(queue_.front());
  queue_.pop_front();
  queued_bytes_ -= frame->data.size();
  if (capacity_ > nominal_capacity_ && queue_.size() <= nominal_capacity_) capacity_ = nominal_capacity_;
  frame_trace::Mark(frame_trace::Hop::kPopped, frame.get());
  return frame;
}

void FrameBus::Subscription::Close() {
  CloseAndRing([this] {
    queue_.clear();
    queued_bytes_ = 0;
  });
  wake_.notify_all();
}

std::int64_t FrameBus::Subscription::FirstQueuedPts() const {
  std::lock_guard lock(mutex_);
  return queue_.empty() ? -1 : queue_.front()->pts;
}

void FrameBus::Subscription::Push(const Frame& frame) {
  Bell bell;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    if (waiting_for_keyframe_) {
      if (!frame->keyframe) {
        // Before its first keyframe the player has nothing to lose.
        if (started_) ++dropped_;
        return;
      }
      waiting_for_keyframe_ = false;
      started_ = true;
    }
    const bool too_many_bytes = byte_limit_ != 0 && queued_bytes_ + frame->data.size() > byte_limit_;
    if (queue_.size() >= capacity_ || too_many_bytes) {
      // Overflow: the backlog and the arriving frame go; start again at the
      // next keyframe.
      dropped_ += queue_.size() + 1;
      queue_.clear();
      queued_bytes_ = 0;
      waiting_for_keyframe_ = true;
      return;
    }
    queue_.push_back(frame);
    queued_bytes_ += frame->data.size();
    bell = bell_;
  }
  // Outside the lock, which the woken consumer takes at once.
  wake_.notify_one();
  bell.RingForQueued();
}

void FrameBus::Subscription::Prime(std::vector<Frame> run) {
  if (run.empty()) return;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    primed_ = run.size();
    for (const Frame& frame : run) queued_bytes_ += frame->data.size();
    queue_.insert(queue_.end(), std::make_move_iterator(run.begin()), std::make_move_iterator(run.end()));
    // Room for the run and, beyond it, the nominal room: frames published
    // before the consumer's first pop must not overflow and lose the run.
    capacity_ = std::max<std::uint64_t>(capacity_, queue_.size() + nominal_capacity_);
    waiting_for_keyframe_ = false;
    started_ = true;
  }
  wake_.notify_all();
}

void FrameBus::Publish(Frame frame) {
  if (!frame) return;
  std::vector<std::shared_ptr<Subscription>> subscriptions;
  {
    // The list copy and the history append share one critical section, so a
    // frame is in a new subscriber's primed run exactly when this copy lacks
    // that subscriber.
    std::lock_guard lock(mutex_);
    subscriptions = subscriptions_.UnderLock();
    if (history_limit_ != 0) {
      history_bytes_ += frame->data.size();
      history_.push_back(frame);
      TrimHistory();
    }
    if (frame->keyframe) ++keyframes_;
    next_pts_ = std::max(next_pts_, frame->pts + frame->duration);
  }
  if (frame->keyframe) keyframe_published_.notify_all();
  for (const auto& subscription : subscriptions) subscription->Push(frame);
}

void FrameBus::TrimHistory() {
  const auto drop_oldest = [this] {
    history_bytes_ -= history_.front()->data.size();
    history_.pop_front();
  };
  while (history_.size() > history_limit_) drop_oldest();
  if (byte_limit_ == 0 || history_bytes_ <= byte_limit_) return;
  while (history_bytes_ > byte_limit_) drop_oldest();
  // What is left before the next keyframe can prime nobody.
  while (!history_.empty() && !history_.front()->keyframe) drop_oldest();
}

void FrameBus::SetHistoryLimit(std::uint64_t frames) {
  std::lock_guard lock(mutex_);
  history_limit_ = frames;
  TrimHistory();
}

void FrameBus::SetByteLimit(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  byte_limit_ = bytes;
  TrimHistory();
}

std::shared_ptr<FrameBus::Subscription> FrameBus::Subscribe(std::uint64_t capacity, std::uint64_t want_frames) {
  std::shared_ptr<Subscription> subscription;
  bool primed = false;
  {
    std::lock_guard lock(mutex_);
    subscription = std::make_shared<Subscription>(capacity, byte_limit_);
    if (closed_) {
      subscription->Close();
      return subscription;
    }
    if (want_frames != 0) {
      std::vector<Frame> run = ChoosePrimingRun(history_, want_frames);
      primed = !run.empty();
      // Primed under the bus lock (bus lock, then subscription lock): a frame
      // published after the history was read can only follow the run.
      subscription->Prime(std::move(run));
    }
    subscriptions_.AddUnderLock(subscription);
  }
  if (want_frames != 0 && !primed) {
    LOMUND_LOG_WARN(
        "could not prime a new subscriber - no keyframe in {} frames of history. It will start unbuffered.",
        want_frames);
  }
  return subscription;
}

void FrameBus::Unsubscribe(const std::shared_ptr<Subscription>& subscription) { subscriptions_.Remove(subscription); }

void FrameBus::Close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  keyframe_published_.notify_all();
  EndSubscriptions();
}

void FrameBus::EndSubscriptions() { subscriptions_.CloseAll(); }

std::uint64_t FrameBus::SubscriberCount() const { return subscriptions_.Count(); }

std::int64_t FrameBus::NextPts() const {
  std::lock_guard lock(mutex_);
  return next_pts_;
}

std::uint64_t FrameBus::KeyframeCount() const {
  std::lock_guard lock(mutex_);
  return keyframes_;
}

bool FrameBus::WaitKeyframeAfter(std::uint64_t count, std::uint64_t timeout_ms) {
  std::unique_lock lock(mutex_);
  return keyframe_published_.wait_until(lock, SteadyDeadline(timeout_ms),
                                        [&] { return keyframes_ > count || closed_; });
}

}  // namespace lomund::daemon
