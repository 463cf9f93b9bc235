#pragma once
// The capture time of each packet, counted from the samples read rather than
// taken when the packet is read: a capture thread that wakes late reads
// several packets at once, and stamping each with the time of reading would
// squeeze their times together and then jump.

#include <algorithm>
#include <cstdint>

#include "lomund/clock.h"

namespace lomund::capture {

class SampleClock {
 public:
  // Within this, the sample count and the steady clock are taken to agree.
  static constexpr std::int64_t kTolerance100ns = 400'000;  // 40 ms
  static constexpr std::int64_t kBehindFor100ns = 2'500'000;  // 250 ms

  explicit SampleClock(std::uint32_t sample_rate) : sample_rate_(sample_rate) {}

  // The time (100 ns units) of the first sample of a packet of `frames`
  // whose samples run until `now`; the first packet starts the count.
  std::int64_t Stamp(std::uint32_t frames, std::int64_t now) {
    if (!started_) {
      Restart(now - Duration(frames));
      started_ = true;
    }
    last_stamp_ = End();
    frames_ += frames;
    return last_stamp_;
  }

  // Called once everything waiting has been read, the last sample read
  // running until about `now`. A count that runs ahead of `now` by more than
  // the tolerance (the device's clock is fast, or a capture thread that
  // started late found a burst waiting) restarts from `now` at once, but
  // never at or before the time of the last packet: times only ever rise for
  // the encoder, and the count holds back, packet by packet, until `now`
  // catches up.
  // One that falls behind restarts only once it has stayed behind for
  // kBehindFor100ns (the sound stopped for a while, or the device's clock is
  // slow): on a busy machine the sound server can hand over its samples late
  // and then all at once, and restarting at the late moment would leave the
  // rest of the sound stamped that much late.
  void Drained(std::int64_t now) {
    if (!started_) return;
    const std::int64_t off = now - End();
    if (off < -kTolerance100ns) {
      Restart(std::max(now, last_stamp_ + 1));
    } else if (off <= kTolerance100ns) {
      behind_ = false;
    } else if (!behind_) {
      behind_ = true;
      behind_since_ = now;
    } else if (now - behind_since_ >= kBehindFor100ns) {
      Restart(now);
    }
  }

  std::int64_t Duration(std::uint64_t frames) const { return SamplesTo100ns(frames, sample_rate_); }

 private:
  std::int64_t End() const { return base_ + Duration(frames_); }
  void Restart(std::int64_t base) {
    base_ = base;
    frames_ = 0;
    behind_ = false;
  }

  std::uint32_t sample_rate_;
  bool started_ = false;
  std::int64_t base_ = 0;
  std::uint64_t frames_ = 0;  // since base_
  std::int64_t last_stamp_ = 0;  // the time of the last packet
  bool behind_ = false;  // the count is behind `now` by more than the tolerance
  std::int64_t behind_since_ = 0;
};

}  // namespace lomund::capture
