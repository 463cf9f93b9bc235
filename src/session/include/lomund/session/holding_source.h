#pragma once
// Plays the holding clip into one watch's stream: the clip's frames at the
// clip's frame rate, looping, with timestamps that keep increasing, and the
// silent AAC unit on the audio bus up to each frame's time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "lomund/daemon/audio_bus.h"
#include "lomund/daemon/frame_bus.h"
#include "lomund/encode/encoded_media.h"
#include "lomund/session/holding_clip.h"

namespace lomund::session {

class HoldingSource {
 public:
  // Copies the clip's frames and silence; nothing runs yet. Pictures and
  // sound are stamped from `from_pts` on, where the stream's previous
  // producer left off. The buses must outlive the source.
  HoldingSource(daemon::FrameBus* frames, daemon::AudioBus* audio, const HoldingClip& clip,
                std::int64_t from_pts = 0);
  ~HoldingSource();
  HoldingSource(const HoldingSource&) = delete;
  HoldingSource& operator=(const HoldingSource&) = delete;

  // Starts playing; does nothing without frames or when already playing.
  void Start();
  // Stops and joins the playback thread (unless called on it).
  void Stop();
  // Stops playing without waiting for the playback thread, which Stop or the
  // destructor joins later: once this returns nothing more is published.
  // Returns the time at which the stream taking over continues, the last
  // frame's pts plus one frame, or 0 when no frame was played.
  std::int64_t HandOver();

  // Waits until the next frame is due; set before Start.
  std::function<void(std::chrono::steady_clock::time_point)> sleep_until =
      [](std::chrono::steady_clock::time_point deadline) { std::this_thread::sleep_until(deadline); };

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
  std::int64_t from_pts_;
  // Held while a frame and its sound are published and while playing is
  // stopped, so that nothing goes out after a hand-over.
  std::mutex publish_mutex_;
  std::atomic<bool> running_{false};
  std::atomic<std::int64_t> last_pts_{0};
  std::atomic<std::uint64_t> frames_played_{0};
  std::thread thread_;
};

}  // namespace lomund::session
