/*
 * Holds one stream's shared settings and state: parameter sets, audio config, keyframe requester
 * and a ready flag, all guarded by mutex_, plus frame and sound rates kept through atomic stores.
 * The ready flag has a condition variable, so WaitReady blocks until MarkReady sets it or the
 * time-out passes. SetPriming sizes the frame bus history from the rates, so SetRates should come
 * first. Close and EndSubscriptions act on both buses, frames first.
 */
#include "lomund/daemon/media_stream.h"

#include <utility>

#include "steady_deadline.h"

namespace lomund::daemon {

namespace {
constexpr std::uint32_t kDefaultFps = 30;
}

MediaStream::MediaStream(std::string label, std::uint32_t fps, std::uint32_t video_kbps)
    : label_(std::move(label)), fps_(fps == 0 ? kDefaultFps : fps), video_kbps_(video_kbps) {}

void MediaStream::SetParameterSets(std::span<const std::uint8_t> annex_b) {
  std::lock_guard lock(mutex_);
  parameter_sets_.assign(annex_b.begin(), annex_b.end());
}

std::vector<std::uint8_t> MediaStream::GetParameterSets() const {
  std::lock_guard lock(mutex_);
  return parameter_sets_;
}

void MediaStream::SetAudioConfig(AudioConfig config) {
  std::lock_guard lock(mutex_);
  audio_config_ = std::move(config);
}

std::optional<AudioConfig> MediaStream::GetAudioConfig() const {
  std::lock_guard lock(mutex_);
  return audio_config_;
}

void MediaStream::SetRates(std::uint32_t fps, std::uint32_t video_kbps) {
  // A zero leaves that rate unchanged, so one rate can be updated alone.
  if (fps != 0) fps_.store(fps);
  if (video_kbps != 0) video_kbps_.store(video_kbps);
}

void MediaStream::SetKeyframeRequester(KeyframeRequester requester) {
  std::lock_guard lock(mutex_);
  keyframe_requester_ = std::move(requester);
}

void MediaStream::RequestKeyframe() {
  KeyframeRequester requester;
  {
    std::lock_guard lock(mutex_);
    // The requester is copied under the lock and called after it is released, so the callback
    // never runs with mutex_ held.
    requester = keyframe_requester_;
  }
  if (requester) requester();
}

void MediaStream::SetPriming(std::uint64_t frames, std::uint64_t window_ms) {
  prime_frames_ = frames;
  prime_window_ms_ = window_ms;
  // The history keeps the priming frames plus three seconds at the current fps: 60 frames at 30
  // fps gives a limit of 150. A frames value of 0 leaves the limit as it was.
  if (frames != 0) this->frames.SetHistoryLimit(frames + 3ull * fps());
}

void MediaStream::ClearReady() {
  std::lock_guard lock(mutex_);
  // No notify: waiters only wait for the flag to become true.
  ready_ = false;
}

void MediaStream::MarkReady() {
  {
    std::lock_guard lock(mutex_);
    ready_ = true;
  }
  ready_changed_.notify_all();
}

bool MediaStream::IsReady() const {
  std::lock_guard lock(mutex_);
  return ready_;
}

bool MediaStream::WaitReady(std::uint64_t timeout_ms) {
  std::unique_lock lock(mutex_);
  // Returns true at once if already ready, and false if the time-out passes first.
  return ready_changed_.wait_until(lock, SteadyDeadline(timeout_ms), [this] { return ready_; });
}

void MediaStream::Close() {
  frames.Close();
  audio.Close();
}

void MediaStream::EndSubscriptions() {
  // Ends current subscribers but leaves the buses open, unlike Close.
  frames.EndSubscriptions();
  audio.EndSubscriptions();
}

}  // namespace lomund::daemon
