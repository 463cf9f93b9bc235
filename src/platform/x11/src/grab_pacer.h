#pragma once
// Paces grabs to one per frame interval and places them on the frames' own
// grid: the frames a share makes of the grabs lie an interval apart from
// the first picture delivered, and each picture goes out in the frame whose
// time lies nearest its grab. A change reported once the picture before has
// settled (a window drawing at about the frame rate or slower) is grabbed at
// once, from half an interval before its frame's time. A picture that keeps
// changing (a change reported within three quarters of an interval of the
// last grab: the window draws more often than the frames come) is grabbed
// at the first change reported within a quarter interval of its frame's
// time, else a quarter interval after it: what it shows was drawn just
// before the grab, within a quarter interval of when the frame's time says,
// where grabbing the first change in the frame's half of the grid could be
// half an interval off. The caller gives the times, so any clock will do.

#include <algorithm>
#include <chrono>

namespace lomund::platform::x11 {

class GrabPacer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // How late the capture thread may wake to a time it waits for.
  static constexpr std::chrono::milliseconds kLateWake{2};

  explicit GrabPacer(std::chrono::nanoseconds interval) : interval_(interval) {}

  // The time of the next frame: the first grid point after the one nearest
  // the last grab (an interval after it before any picture was delivered).
  TimePoint Due() const { return due_; }
  // When the next frame's half of the grid begins: no grab comes before it.
  TimePoint Earliest() const { return due_ - interval_ / 2; }
  // Whether a change first reported at `seen` came soon enough after the
  // last grab to say the picture keeps changing.
  bool KeepsChanging(TimePoint seen) const { return seen < last_ + interval_ * 3 / 4; }
  // From when changes to a picture that keeps changing are listened for: a
  // little before the quarter interval that counts, so that a change as it
  // begins is not lost to a thread that wakes late to listen. One heard
  // early is grabbed as the quarter begins.
  TimePoint ListenFrom() const { return due_ - interval_ / 4 - kLateWake; }
  // When a change first reported at `first_seen`, and last at `last_seen`,
  // is grabbed.
  TimePoint GrabAt(TimePoint first_seen, TimePoint last_seen) const {
    if (!KeepsChanging(first_seen)) return std::max(first_seen, Earliest());
    if (last_seen >= ListenFrom()) return std::max(last_seen, due_ - interval_ / 4);
    return due_ + interval_ / 4;
  }

  // A grab was made at `now`.
  void Grabbed(TimePoint now) {
    last_ = now;
    if (!placed_) {
      due_ = now + interval_;
      return;
    }
    const auto nearest = (now - grid_ + interval_ / 2) / interval_;
    due_ = grid_ + (nearest + 1) * interval_;
  }
  // The grab made at `grabbed_at` gave a picture; the first one places the grid.
  void Delivered(TimePoint grabbed_at) {
    if (placed_) return;
    placed_ = true;
    grid_ = grabbed_at;
    Grabbed(grabbed_at);
  }

 private:
  std::chrono::nanoseconds interval_;
  bool placed_ = false;  // the grid, once a picture was delivered
  TimePoint grid_{};     // the first picture's grab: a frame's time
  TimePoint last_{};     // of the last grab
  TimePoint due_{};      // of the next frame; long past at first
};

}  // namespace lomund::platform::x11
