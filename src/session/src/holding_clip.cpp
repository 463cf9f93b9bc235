/*
 * Builds a short looping holding clip on its own thread. The clip holds H.264 frames of the
 * animated card, the codec's parameter sets and one encoded AAC unit of silence. The constructor
 * starts Build at once; readers call WaitReady and then copy the results out under the mutex.
 * Build marks the clip ready even when encoding fails, so readers must check for empty results.
 * The destructor joins the build thread, so destroying a clip waits for its build to end.
 */
#include "lomund/session/holding_clip.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <utility>

#include "lomund/encode/aac_encoder.h"
#include "lomund/encode/h264_encoder.h"
#include "lomund/error.h"
#include "lomund/log.h"
#include "lomund/media/aac_timing.h"
#include "lomund/media/media_clock.h"
#include "lomund/session/holding_card.h"
#include "share_video_config.h"

namespace lomund::session {

namespace {

// A hardware encoder may hold frames back; give up after this many
// submissions per clip frame.
constexpr std::uint32_t kMaxSubmissionsPerFrame = 4;

}  // namespace

HoldingClip::HoldingClip(HoldingClipConfig config) : config_(std::move(config)) {
  // config_ is already initialised here, which Build needs because it reads config_ from the new
  // thread.
  build_thread_ = std::thread(&HoldingClip::Build, this);
}

HoldingClip::~HoldingClip() {
  if (build_thread_.joinable()) build_thread_.join();
}

bool HoldingClip::WaitReady(std::uint64_t milliseconds) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(std::min<std::uint64_t>(milliseconds, 24ULL * 3600 * 1000));
  std::unique_lock lock(mutex_);
  // The predicate returns at once if MarkReady ran before the wait, and also covers spurious
  // wakeups.
  ready_condition_.wait_until(lock, deadline, [this] { return ready_.load(); });
  return ready_.load();
}

std::vector<std::uint8_t> HoldingClip::ParameterSets() const {
  std::lock_guard lock(mutex_);
  return parameter_sets_;
}

std::vector<encode::EncodedFrame> HoldingClip::Frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

std::vector<std::uint8_t> HoldingClip::Silence() const {
  std::lock_guard lock(mutex_);
  return silence_;
}

void HoldingClip::MarkReady() {
  {
    std::lock_guard lock(mutex_);
    // ready_ is set under the mutex, so a waiter cannot test the predicate and then miss the
    // notification.
    ready_ = true;
  }
  ready_condition_.notify_all();
}

// Whatever happens, the clip ends up ready: waiters must never sit out their
// whole time on every watch because one build went wrong.
void HoldingClip::Build() {
  try {
    BuildVideo();
  } catch (const std::exception& error) {
    LOMUND_LOG_WARN("card build failed: {}", error.what());
  }
  // On success BuildVideo has already marked the clip ready; this call only sets it again and
  // re-notifies.
  MarkReady();
}

void HoldingClip::BuildVideo() {
  std::unique_ptr<encode::H264Encoder> encoder;
  try {
    // Without an encoder no clip is built, and Build still marks it ready with empty results.
    encoder = encode::CreateH264Encoder(
        ShareVideoConfig(config_.width, config_.height, config_.fps, config_.videoKbps, encode::H264Profile::Main));
  } catch (const std::exception& error) {
    LOMUND_LOG_WARN("h264 unavailable: {}", error.what());
    return;
  }

  HoldingCard card(config_.width, config_.height, config_.text, config_.bottomLine);
  LOMUND_CHECK(config_.fps > 0 && config_.seconds > 0, "the holding clip needs a frame rate and a length");
  // At 30 fps over 4 seconds this is 120 frames.
  const std::uint64_t count = std::uint64_t{config_.fps} * config_.seconds;
  const std::int64_t frame_duration = media::kTicksPerSecond / config_.fps;

  std::vector<encode::EncodedFrame> frames;
  std::vector<encode::EncodedFrame> output;
  // Stops once count frames have come out, or after four submissions per wanted frame, so an
  // encoder that holds frames back may be fed past count.
  for (std::uint64_t i = 0; frames.size() < count && i < count * kMaxSubmissionsPerFrame; ++i) {
    try {
      output.clear();
      // i % count makes submissions past count redraw the animation from its start while pts keeps
      // rising.
      const double phase = static_cast<double>(i % count) / static_cast<double>(count);
      encoder->Encode(card.Render(phase), static_cast<std::int64_t>(i) * frame_duration, output);
      frames.insert(frames.end(), std::make_move_iterator(output.begin()), std::make_move_iterator(output.end()));
    } catch (const std::exception& error) {
      LOMUND_LOG_WARN("encode failed ({})", error.what());
      break;
    }
  }
  if (!frames.empty()) {
    output.clear();
    try {
      // Drained only when something came out; a throw here keeps whatever frames were already
      // collected.
      encoder->Drain(output);
    } catch (const std::exception&) {
      // What the encoder still held is not needed for a loop.
    }
    frames.insert(frames.end(), std::make_move_iterator(output.begin()), std::make_move_iterator(output.end()));
    // Frames before the first keyframe are dropped so that playback from the first frame can be
    // decoded.
    std::size_t leading = 0;
    while (leading < frames.size() && !frames[leading].keyframe) ++leading;
    frames.erase(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(leading));
  }

  const auto header = encoder->sequence_header();
  std::vector<std::uint8_t> parameter_sets(header.begin(), header.end());
  if (frames.empty() || parameter_sets.empty()) {
    LOMUND_LOG_WARN("card empty, no parameter sets");
    return;
  }

  // Audio is built only after video succeeded; if it fails, silence_ stays empty but the clip is
  // still usable.
  BuildAudio();
  const std::size_t frame_count = frames.size();
  bool has_silence = false;
  {
    std::lock_guard lock(mutex_);
    frames_ = std::move(frames);
    parameter_sets_ = std::move(parameter_sets);
    has_silence = !silence_.empty();
  }
  LOMUND_LOG_INFO("card frames={} silence={}", frame_count, has_silence);
  MarkReady();
}

void HoldingClip::BuildAudio() {
  try {
    encode::AacEncoderConfig audio;
    audio.sample_rate = config_.sampleRate;
    audio.channels = config_.channels;
    audio.bitrate_bps = config_.audioKbps * 1000;
    auto encoder = encode::CreateAacEncoder(audio);

    // One AAC frame of zero samples for every channel.
    const std::vector<float> block(std::size_t{config_.channels} * encode::kAacFrameSamples, 0.0f);
    const std::int64_t block_duration = media::AacUnitDuration100ns(config_.sampleRate);
    std::vector<encode::EncodedAudioFrame> output;
    // About a second of blocks, so that the encoder has settled.
    for (std::uint32_t k = 0; k <= config_.sampleRate / encode::kAacFrameSamples + 1; ++k) {
      encoder->Encode(block, static_cast<std::int64_t>(k) * block_duration, output);
    }
    encoder->Drain(output);
    if (output.empty() || output.back().data.empty()) {
      LOMUND_LOG_WARN("card silence empty");
      return;
    }
    std::lock_guard lock(mutex_);
    // Only the last unit is kept: one encoded block of settled silence, which the holding source
    // repeats.
    silence_ = std::move(output.back().data);
  } catch (const std::exception& error) {
    LOMUND_LOG_WARN("aac unavailable: {}", error.what());
  }
}

}  // namespace lomund::session
