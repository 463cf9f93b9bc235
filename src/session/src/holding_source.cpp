/*
 * Plays a holding clip in a loop onto the frame bus, with repeated silence on the audio bus, from
 * a thread paced by the clip's frame rate. Timestamps start at from_pts and rise by one frame
 * duration per frame across loops. HandOver stops publishing and returns the pts at which the next
 * source should continue, and Stop also joins the thread.
 */
#include "lomund/session/holding_source.h"

#include <chrono>
#include <memory>

#include "lomund/log.h"
#include "lomund/media/aac_timing.h"
#include "lomund/media/media_clock.h"

namespace lomund::session {

// An fps of 0 gives a frame duration of 0, and Start then refuses to play.
HoldingSource::HoldingSource(daemon::FrameBus* frames, daemon::AudioBus* audio, const HoldingClip& clip,
                             std::int64_t from_pts)
    : frame_bus_(frames),
      audio_bus_(audio),
      frames_(clip.Frames()),
      silence_(clip.Silence()),
      frame_duration_(clip.config().fps == 0 ? 0 : media::kTicksPerSecond / clip.config().fps),
      audio_frame_duration_(media::AacUnitDuration100ns(clip.config().sampleRate)),
      from_pts_(from_pts) {
  // Without a usable audio unit length silence could not keep pace.
  if (audio_frame_duration_ <= 0) silence_.clear();
}

HoldingSource::~HoldingSource() { Stop(); }

void HoldingSource::Start() {
  if (frames_.empty() || frame_duration_ <= 0) return;
  // The exchange makes a second Start while running a no-op; a thread left from an earlier run is
  // joined first.
  if (running_.exchange(true)) return;
  if (thread_.joinable()) thread_.join();
  thread_ = std::thread(&HoldingSource::Run, this);
}

void HoldingSource::Stop() {
  HandOver();
  // Skips the join when called from the playing thread itself, which cannot join itself.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::int64_t HoldingSource::HandOver() {
  {
    std::lock_guard lock(publish_mutex_);
    running_ = false;
  }
  // The pts right after the last one published, or 0 if nothing was played.
  return frames_played_.load() > 0 ? last_pts_.load() + frame_duration_ : 0;
}

void HoldingSource::Run() {
  // The * 100 treats a tick as 100 ns.
  const auto interval = std::chrono::nanoseconds(frame_duration_ * 100);
  auto deadline = std::chrono::steady_clock::now();
  std::uint64_t n = 0;
  std::int64_t audio_pts = from_pts_;
  while (running_) {
    const encode::EncodedFrame& frame = frames_[n % frames_.size()];
    auto published = std::make_shared<encode::EncodedFrame>();
    published->data = frame.data;
    published->pts = from_pts_ + static_cast<std::int64_t>(n) * frame_duration_;
    published->duration = frame_duration_;
    published->keyframe = frame.keyframe;
    const std::int64_t pts = published->pts;
    {
      std::lock_guard lock(publish_mutex_);
      // running_ is checked under publish_mutex_, so no frame goes out after HandOver returns and
      // its returned pts is never overtaken.
      if (!running_) break;
      last_pts_ = pts;
      frame_bus_->Publish(std::move(published));
      ++frames_played_;

      // Sound runs up to and including each picture's time, never ahead.
      if (!silence_.empty()) {
        while (audio_pts <= pts) {
          auto unit = std::make_shared<encode::EncodedAudioFrame>();
          unit->data = silence_;
          unit->pts = audio_pts;
          unit->duration = audio_frame_duration_;
          audio_bus_->Publish(std::move(unit));
          audio_pts += audio_frame_duration_;
        }
      }
    }
    ++n;
    deadline += interval;
    // Deadlines advance by a fixed step from the start, so the pace does not drift with how long
    // publishing takes.
    sleep_until(deadline);
  }
  LOMUND_LOG_DEBUG("stopped frames={}", frames_played_.load());
}

}  // namespace lomund::session
