/*
 * Turns captured sound into AAC access units on the audio bus. The capturer's callback feeds
 * OnAudio, which stamps each buffer relative to a fixed origin, optionally mixes it to mono,
 * encodes it and publishes what the encoder returns. One mutex serialises the encoder between
 * OnAudio and Stop's final drain. Heard reads only the last buffer and last sound times.
 */
#include "lomund/session/audio_source.h"

#include <exception>
#include <span>
#include <utility>

#include "lomund/clock.h"
#include "lomund/error.h"
#include "lomund/log.h"

namespace lomund::session {

AudioSource::AudioSource(std::unique_ptr<capture::IAudioCapturer> capturer,
                         std::unique_ptr<encode::AacEncoder> encoder, daemon::AudioBus& bus,
                         AudioSourceOptions options)
    : capturer_(std::move(capturer)), encoder_(std::move(encoder)), bus_(&bus), options_(options) {
  LOMUND_CHECK(capturer_ != nullptr, "an audio source needs a capturer");
  LOMUND_CHECK(encoder_ != nullptr, "an audio source needs an encoder");
  // Samples reach the encoder without resampling, so the capture format must already match it.
  LOMUND_CHECK(capturer_->format().sample_rate == encoder_->sample_rate() &&
                   capturer_->format().channels == encoder_->channels(),
               "capture is {} Hz / {} ch but the encoder is {} Hz / {} ch", capturer_->format().sample_rate,
               capturer_->format().channels, encoder_->sample_rate(), encoder_->channels());
}

AudioSource::~AudioSource() { Stop(); }

void AudioSource::Start() {
  if (running_.exchange(true)) return;
  // Starting the stall clock now gives the capturer kStalledAfter100ns before Heard reports
  // Nothing.
  last_buffer_ = SteadyNow100ns();
  capturer_->Start([this](const capture::AudioBuffer& buffer) { OnAudio(buffer); });
}

void AudioSource::Stop() {
  if (!running_.exchange(false)) return;
  capturer_->Stop();
  {
    // Taken so that a callback already past its running check cannot encode while the encoder
    // drains.
    std::lock_guard lock(mutex_);
    output_.clear();
    try {
      encoder_->Drain(output_);
    } catch (const std::exception& error) {
      LOMUND_LOG_WARN("Drain failed: {}", error.what());
    }
    PublishOutput();
  }
  LOMUND_LOG_INFO("buffers={} au={} dropped_early={}", buffers_.load(), access_units_.load(), dropped_early_.load());
}

AudioHeard AudioSource::Heard() const {
  const std::int64_t now = SteadyNow100ns();
  // Checked first: a stalled capture reports Nothing however recent its last sound.
  if (now - last_buffer_.load() >= kStalledAfter100ns) return AudioHeard::Nothing;
  if (now - last_sound_.load() >= kQuietAfter100ns) return AudioHeard::OnlySilence;
  return AudioHeard::Sound;
}

void AudioSource::OnAudio(const capture::AudioBuffer& buffer) {
  if (!running_.load() || buffer.frames == 0) return;
  ++buffers_;
  const std::int64_t now = SteadyNow100ns();
  last_buffer_ = now;
  if (!buffer.silent) last_sound_ = now;
  if (!anchored_) {
    if (options_.time_zero != nullptr) {
      const std::int64_t zero = options_.time_zero->load();
      // Zero means no origin has been stored yet; buffers are dropped until one is.
      if (zero == 0) {
        ++dropped_early_;
        return;
      }
      origin_ = zero;
    } else {
      origin_ = buffer.timestamp;
    }
    anchored_ = true;
  }
  const std::int64_t rel = buffer.timestamp - origin_;
  // E.g. an origin of 1000 and a buffer stamped 800 give -200, so the buffer is dropped.
  if (rel < 0) {
    ++dropped_early_;
    return;
  }

  const std::size_t channels = capturer_->format().channels;
  std::span<const float> samples(buffer.samples, channels * buffer.frames);
  // Each frame becomes its channels' average in every channel, e.g. (0.2, 0.6) becomes (0.4, 0.4),
  // keeping the channel count the encoder expects.
  if (options_.mono && channels >= 2) {
    mix_.resize(samples.size());
    for (std::size_t frame = 0; frame < buffer.frames; ++frame) {
      float sum = 0.0f;
      for (std::size_t c = 0; c < channels; ++c) sum += samples[frame * channels + c];
      const float average = sum / static_cast<float>(channels);
      for (std::size_t c = 0; c < channels; ++c) mix_[frame * channels + c] = average;
    }
    samples = mix_;
  }

  std::lock_guard lock(mutex_);
  output_.clear();
  try {
    encoder_->Encode(samples, rel, output_);
  } catch (const std::exception& error) {
    LOMUND_LOG_WARN("Encode failed: {}", error.what());
    // Only this buffer's output is lost; later buffers are still encoded.
    return;
  }
  PublishOutput();
}

void AudioSource::PublishOutput() {
  for (encode::EncodedAudioFrame& unit : output_) {
    ++access_units_;
    bus_->Publish(std::make_shared<const encode::EncodedAudioFrame>(std::move(unit)));
  }
  output_.clear();
}

}  // namespace lomund::session
