#pragma once
// The capture time of each packet, counted from the samples read rather than
// taken when the packet is read: a capture thread that wakes late reads
// several packets at once, and stamping each with the time of reading would
// squeeze their times together and then jump.

#include <cstdint>

namespace lomund::capture {

class SampleClock {
 public:
  // Within this, the sample count and the steady clock are taken to agree.
  static constexpr std::int64_t kTolerance100ns = 400'000;  // 40 ms

  explicit SampleClock(std::uint32_t sample_rate) : sample_rate_(sample_rate) {}

  // The time (100 ns units) of the first sample of a packet of `frames`,
  // read at `now`; the first packet starts the count.
  std::int64_t Stamp(std::uint32_t frames, std::int64_t now) {
    if (!started_) {
      Restart(now - Duration(frames));
      started_ = true;
    }
    const std::int64_t stamp = End();
    frames_ += frames;
    return stamp;
  }

  // Called once everything waiting has been read, when the last sample read
  // was captured about `now`: a count that is off by more than the tolerance
  // (the sound stopped for a while, or the device's clock drifted) restarts
  // from `now`.
  void Drained(std::int64_t now) {
    if (!started_) return;
    const std::int64_t off = now - End();
    if (off > kTolerance100ns || off < -kTolerance100ns) Restart(now);
  }

 private:
  std::int64_t Duration(std::uint64_t frames) const {
    return static_cast<std::int64_t>(frames * 10'000'000 / sample_rate_);
  }
  std::int64_t End() const { return base_ + Duration(frames_); }
  void Restart(std::int64_t base) {
    base_ = base;
    frames_ = 0;
  }

  std::uint32_t sample_rate_;
  bool started_ = false;
  std::int64_t base_ = 0;
  std::uint64_t frames_ = 0;  // since base_
};

}  // namespace lomund::capture
