#pragma once
// Paces grabs to at most one per interval on average, while letting each
// one through up to half an interval before it is due: grabs that follow a
// window drawing at about that rate stay in step with its drawing instead
// of drifting behind it by up to a whole interval. The caller gives the
// times, so any clock will do.

#include <algorithm>
#include <chrono>

namespace lomund::platform::x11 {

class GrabPacer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit GrabPacer(std::chrono::nanoseconds interval) : interval_(interval) {}

  // The earliest moment of the next grab, and when it is due.
  TimePoint Earliest() const { return due_ - interval_ / 2; }
  TimePoint Due() const { return due_; }

  // A grab happened at `now`. After a pause the next one is due an interval
  // later; otherwise an interval after the last one was due.
  void Grabbed(TimePoint now) { due_ = std::max(due_ + interval_, now + interval_); }

 private:
  std::chrono::nanoseconds interval_;
  TimePoint due_{};  // of the next grab; long past at first
};

}  // namespace lomund::platform::x11
