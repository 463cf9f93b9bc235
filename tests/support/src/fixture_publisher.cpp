/*
 * Replays a video clip, and optionally ADTS audio, into a MediaStream in real time on its own
 * thread, looping both sources. Timestamps are in 100 ns ticks counted from the moment Run begins.
 * Run sleeps until whichever of the next audio unit and the next video frame is due, then
 * publishes it. Stop, which the destructor also calls, clears running_ and joins the thread.
 */
#include "lomund/test/fixture_publisher.h"

#include <chrono>

#include "lomund/media/audio_specific_config.h"
#include "lomund/test/media_fixtures.h"

namespace lomund::test {
namespace {

constexpr std::uint32_t kSampleRate = 48000;
constexpr std::int64_t kSamplesPerUnit = 1024;
constexpr std::int64_t kTicksPerSecond = 10'000'000;

}  // namespace

FixturePublisher::FixturePublisher(FixturePublisherOptions options)
    : options_(std::move(options)),
      clip_(ReadVideoClip(options_.video)),
      stream_(std::make_shared<daemon::MediaStream>("sharing fixture", options_.fps, options_.video_kbps)) {
  stream_->SetParameterSets(clip_.parameter_sets);
  if (options_.prime_ms > 0) {
    // Priming covers prime_ms of video: at 30 fps and 500 ms that is 15 frames.
    stream_->SetPriming(options_.fps * options_.prime_ms / 1000, options_.prime_ms);
  }
  if (options_.audio) {
    audio_units_ = SplitAdtsFrames(ReadBytes(*options_.audio));
    stream_->SetAudioConfig({.sample_rate = kSampleRate,
                             .channels = 2,
                             .kbps = 128,
                             .audio_specific_config = media::MakeAacLcAudioSpecificConfig(kSampleRate, 2)});
    // Keeps enough AAC units for the priming window plus three seconds: with prime_ms 0, 3000 *
    // 48000 / 1024 / 1000 = 140 units.
    stream_->audio.SetHistoryLimit((options_.prime_ms + 3000) * kSampleRate / kSamplesPerUnit / 1000);
  }
}

FixturePublisher::~FixturePublisher() {
  Stop();
}

std::int64_t FixturePublisher::VideoPts(std::uint64_t frame) const {
  // At 30 fps frame 1 is at 333333 ticks. Durations are the difference of neighbouring timestamps,
  // so integer rounding never accumulates.
  return static_cast<std::int64_t>(frame) * kTicksPerSecond / options_.fps;
}

std::int64_t FixturePublisher::AudioPts(std::uint64_t unit) {
  return static_cast<std::int64_t>(unit) * kSamplesPerUnit * kTicksPerSecond / kSampleRate;
}

void FixturePublisher::Start() {
  running_ = true;
  thread_ = std::thread([this] { Run(); });
}

void FixturePublisher::Stop() {
  running_ = false;
  if (thread_.joinable()) {
    thread_.join();
  }
}

void FixturePublisher::Run() {
  const auto start = std::chrono::steady_clock::now();
  const auto due = [&](std::int64_t pts) { return start + std::chrono::nanoseconds(pts * 100); };
  std::uint64_t frame = 0;
  std::uint64_t unit = 0;
  // running_ is checked only between publishes, so Stop can wait up to one sleep for the thread to
  // notice.
  while (running_) {
    const auto video_due = due(VideoPts(frame));
    // Audio goes first only when it is strictly earlier; a tie goes to video.
    const bool audio_next = !audio_units_.empty() && due(AudioPts(unit)) < video_due;
    std::this_thread::sleep_until(audio_next ? due(AudioPts(unit)) : video_due);
    if (audio_next) {
      auto published = std::make_shared<encode::EncodedAudioFrame>();
      published->data = audio_units_[unit % audio_units_.size()];
      published->pts = AudioPts(unit);
      published->duration = AudioPts(unit + 1) - published->pts;
      stream_->audio.Publish(std::move(published));
      ++unit;
    } else {
      const auto& source = *clip_.frames[frame % clip_.frames.size()];
      auto published = std::make_shared<encode::EncodedFrame>(source);
      published->pts = VideoPts(frame);
      published->duration = VideoPts(frame + 1) - published->pts;
      stream_->frames.Publish(std::move(published));
      ++frame;
      frames_published_ = frame;
    }
  }
}

}  // namespace lomund::test
