#pragma once
// One stream the local RTSP server can play: the user's own share or a
// watched one. Made with std::make_shared and held by shared ownership.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lomund/daemon/audio_bus.h"
#include "lomund/daemon/frame_bus.h"

namespace lomund::daemon {

struct AudioConfig {
  std::uint32_t sample_rate = 0;  // Hz
  std::uint32_t channels = 0;
  std::uint32_t kbps = 0;
  // AAC AudioSpecificConfig; may be empty.
  std::vector<std::uint8_t> audio_specific_config;
};

class MediaStream {
 public:
  // Asks the producer for a keyframe; called from any RTSP session thread.
  using KeyframeRequester = std::function<void()>;

  // An fps of 0 is taken as 30.
  MediaStream(std::string label, std::uint32_t fps, std::uint32_t video_kbps);
  MediaStream(const MediaStream&) = delete;
  MediaStream& operator=(const MediaStream&) = delete;

  const std::string& label() const noexcept { return label_; }
  std::uint32_t fps() const noexcept { return fps_.load(); }
  std::uint32_t video_kbps() const noexcept { return video_kbps_.load(); }
  std::uint64_t prime_frames() const noexcept { return prime_frames_; }
  std::uint64_t prime_window_ms() const noexcept { return prime_window_ms_; }

  // SPS and PPS as Annex B bytes, start codes included.
  void SetParameterSets(std::span<const std::uint8_t> annex_b);
  std::vector<std::uint8_t> GetParameterSets() const;
  void SetAudioConfig(AudioConfig config);
  std::optional<AudioConfig> GetAudioConfig() const;
  // Stores each value only when it is non-zero.
  void SetRates(std::uint32_t fps, std::uint32_t video_kbps);
  void SetKeyframeRequester(KeyframeRequester requester);
  // Calls the requester, if any, outside the stream lock.
  void RequestKeyframe();
  // Called before the stream is published. With frames non-zero the frame
  // bus keeps frames + 3 x fps frames of history.
  void SetPriming(std::uint64_t frames, std::uint64_t window_ms);
  // Called before the stream is published. A keyframe asked for at DESCRIBE
  // can arrive after the player's PLAY (a watch's crosses the network): PLAY
  // then waits up to this long for it and starts the player at it. 0, the
  // default, primes from the history at once.
  void SetPlayKeyframeWait(std::uint64_t wait_ms) { play_keyframe_wait_ms_ = wait_ms; }
  std::uint64_t play_keyframe_wait_ms() const noexcept { return play_keyframe_wait_ms_; }
  // Called before the stream is published. A producer that holds pictures
  // back while a lost part of one is sent again (a watch) hands them on
  // together once it arrives: each player's queue makes room for up to this
  // long of the stream's frames at once, so that such a run is not taken for
  // a player reading too slowly. 0, the default: frames come one by one.
  void SetLateRun(std::uint64_t run_ms) { late_run_ms_ = run_ms; }
  // The frames of that run at the stream's current frame rate.
  std::uint64_t late_run_frames() const noexcept { return fps() * late_run_ms_ / 1000; }

  void ClearReady();
  void MarkReady();
  bool IsReady() const;
  // Waits until ready or until the time-out has passed; returns the flag.
  bool WaitReady(std::uint64_t timeout_ms);

  // Closes both buses for good; the stream itself stays readable.
  void Close();
  // Closes every current subscription of both buses; the buses stay open.
  void EndSubscriptions();

  FrameBus frames;
  AudioBus audio;

 private:
  const std::string label_;
  std::atomic<std::uint32_t> fps_;
  std::atomic<std::uint32_t> video_kbps_;
  mutable std::mutex mutex_;
  std::vector<std::uint8_t> parameter_sets_;
  std::optional<AudioConfig> audio_config_;
  bool ready_ = true;
  std::condition_variable ready_changed_;
  KeyframeRequester keyframe_requester_;
  std::uint64_t prime_frames_ = 0;
  std::uint64_t prime_window_ms_ = 0;
  std::uint64_t play_keyframe_wait_ms_ = 0;
  std::uint64_t late_run_ms_ = 0;
};

}  // namespace lomund::daemon
