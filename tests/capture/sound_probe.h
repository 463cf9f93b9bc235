#pragma once
// What a loopback capturer heard, and how much of it lies at one frequency.

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "lomund/capture/audio_capturer.h"

namespace lomund::capture {

// The first channel of what a capturer delivered, from its first sound on.
class Recorder {
 public:
  IAudioCapturer::AudioCallback Callback(std::uint32_t channels) {
    return [this, channels](const AudioBuffer& buffer) {
      std::lock_guard lock(mutex_);
      ++calls_;
      if (buffer.silent) ++silent_calls_;
      if (!timestamps_.empty()) rising_ = rising_ && buffer.timestamp > timestamps_.back();
      timestamps_.push_back(buffer.timestamp);
      bool sound = false;
      for (std::size_t i = 0; i < buffer.frames; ++i) {
        sound = sound || std::abs(buffer.samples[i * channels]) > 1e-4f;
      }
      if (sound || !first_.empty()) {
        for (std::size_t i = 0; i < buffer.frames; ++i) first_.push_back(buffer.samples[i * channels]);
      }
      changed_.notify_all();
    };
  }
  // Waits for `frames` of sound; returns them.
  std::vector<float> Sound(std::size_t frames, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return first_.size() >= frames; });
    return first_;
  }
  // Waits until the sound so far satisfies `done`, at most `timeout`.
  bool WaitForSound(const std::function<bool(const std::vector<float>&)>& done,
                    std::chrono::seconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done(first_); });
  }
  // Runs `capturer` until `frames` of sound have come (or `timeout`), then
  // stops it; returns the sound.
  std::vector<float> Record(IAudioCapturer& capturer, std::size_t frames,
                            std::chrono::seconds timeout = std::chrono::seconds(20)) {
    capturer.Start(Callback(capturer.format().channels));
    std::vector<float> sound = Sound(frames, timeout);
    capturer.Stop();
    return sound;
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Buffers marked silent.
  int silent_calls() {
    std::lock_guard lock(mutex_);
    return silent_calls_;
  }
  bool rising() {
    std::lock_guard lock(mutex_);
    return rising_ && timestamps_.size() > 1;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<float> first_;
  std::vector<std::int64_t> timestamps_;
  bool rising_ = true;
  int calls_ = 0;
  int silent_calls_ = 0;
};

// Share of the signal's power at one frequency (Goertzel), 0 to about 1.
inline double PowerShare(const std::vector<float>& samples, double frequency, double rate = 48000) {
  const double coefficient = 2 * std::cos(2 * M_PI * frequency / rate);
  double s1 = 0, s2 = 0, total = 0;
  for (float x : samples) {
    const double s0 = x + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
    total += static_cast<double>(x) * x;
  }
  const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  return total > 0 ? 2 * power / (total * static_cast<double>(samples.size())) : 0;
}

// Whether the last quarter of a second of `sound`, all of it at or after
// `from`, is mostly the one frequency.
inline bool EndsInTone(const std::vector<float>& sound, std::size_t from, double frequency) {
  constexpr std::size_t kWindow = 12000;
  if (sound.size() < from + kWindow) return false;
  return PowerShare({sound.end() - static_cast<std::ptrdiff_t>(kWindow), sound.end()}, frequency) > 0.8;
}

}  // namespace lomund::capture
