#pragma once
// Plays the holding clip into one watch's stream: the clip's frames at the
// clip's frame rate, looping, with timestamps that keep increasing, and the
// silent AAC unit on the audio bus up to each frame's time.

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "lomund/daemon/audio_bus.h"
#include "lomund/daemon/frame_bus.h"
#include "lomund/encode/encoded_media.h"
#include "lomund/session/holding_clip.h"

namespace lomund::session {

class HoldingSource {
 public:
  // Copies the clip's frames and silence; nothing runs yet. The buses must
  // outlive the source.
  HoldingSource(daemon::FrameBus* frames, daemon::AudioBus* audio, const HoldingClip& clip);
  ~HoldingSource();
  HoldingSource(const HoldingSource&) = delete;
  HoldingSource& operator=(const HoldingSource&) = delete;

  // Starts playing; does nothing without frames or when already playing.
  void Start();
  // Stops and joins the playback thread (unless called on it).
  void Stop();

  // For the hand-over to the real stream: after Stop, it continues at
  // last_pts() + frame_duration() when frames_played() > 0.
  std::int64_t last_pts() const noexcept { return last_pts_.load(); }
  std::uint64_t frames_played() const noexcept { return frames_played_.load(); }
  std::int64_t frame_duration() const noexcept { return frame_duration_; }

 private:
  void Run();

  daemon::FrameBus* frame_bus_;
  daemon::AudioBus* audio_bus_;
  std::vector<encode::EncodedFrame> frames_;
  std::vector<std::uint8_t> silence_;
  std::int64_t frame_duration_;
  std::int64_t audio_frame_duration_;
  std::atomic<bool> running_{false};
  std::atomic<std::int64_t> last_pts_{0};
  std::atomic<std::uint64_t> frames_played_{0};
  std::thread thread_;
};

}  // namespace lomund::session
