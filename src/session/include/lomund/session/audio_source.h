#pragma once
// A share's sound pipeline: loopback buffers stamped on the share's timeline
// (from the video's time 0), optionally mixed to mono, encoded to AAC on the
// capture thread and published on the stream's audio bus.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "lomund/capture/audio_capturer.h"
#include "lomund/daemon/audio_bus.h"
#include "lomund/encode/aac_encoder.h"
#include "lomund/session/audio_heard.h"

namespace lomund::session {

struct AudioSourceOptions {
  // The share's time-0 cell (steady clock, 100 ns; 0 while the video has
  // none). Null: the first buffer is time 0.
  std::atomic<std::int64_t>* time_zero = nullptr;
  // Sends the average of the channels on every channel.
  bool mono = false;
};

class AudioSource {
 public:
  // Throws lomund::Error when the capturer or the encoder is missing, or
  // when their sample rates or channel counts differ.
  AudioSource(std::unique_ptr<capture::IAudioCapturer> capturer, std::unique_ptr<encode::AacEncoder> encoder,
              daemon::AudioBus& bus, AudioSourceOptions options = {});
  AudioSource(const AudioSource&) = delete;
  AudioSource& operator=(const AudioSource&) = delete;
  ~AudioSource();

  // Starts the capturer; does nothing while running.
  void Start();
  // Stops the capturer, drains the encoder into the bus and logs the
  // counters; does nothing when not running.
  void Stop();
  // While running: Nothing when no buffer came for kStalledAfter (counted
  // from Start), OnlySilence when none but silent ones came for
  // kQuietAfter (also before the first); else Sound.
  AudioHeard Heard() const;
  static constexpr std::int64_t kStalledAfter100ns = 30'000'000;  // 3 s
  static constexpr std::int64_t kQuietAfter100ns = 20'000'000;    // 2 s

 private:
  void OnAudio(const capture::AudioBuffer& buffer);
  void PublishOutput();

  std::unique_ptr<capture::IAudioCapturer> capturer_;
  std::unique_ptr<encode::AacEncoder> encoder_;
  daemon::AudioBus* bus_;
  const AudioSourceOptions options_;
  std::mutex mutex_;  // held while a buffer is encoded and its units published
  std::vector<encode::EncodedAudioFrame> output_;
  std::vector<float> mix_;
  // The capture thread's own: the instant media time 0 stands for.
  std::int64_t origin_ = 0;
  bool anchored_ = false;
  std::atomic<bool> running_{false};
  // Steady clock, 100 ns: when the latest buffer came (Start before the
  // first), and the latest one not marked silent (0 before it).
  std::atomic<std::int64_t> last_buffer_{0};
  std::atomic<std::int64_t> last_sound_{0};
  std::atomic<std::uint64_t> buffers_{0};
  std::atomic<std::uint64_t> access_units_{0};
  std::atomic<std::uint64_t> dropped_early_{0};
};

}  // namespace lomund::session
