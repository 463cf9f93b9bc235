/*
 * Wraps a Media Foundation AAC encoder transform behind AacEncoder. CreateAacEncoder snaps the bit
 * rate to an offered one, lists the AAC encoder transforms, and returns the first one that
 * activates and initialises. Encode converts float input to 16-bit PCM in pending_ and feeds it to
 * the transform one block of 1024 samples per channel at a time. Each block is stamped with an
 * anchor time plus the count of submitted samples, and every unit the transform releases is pulled
 * after each block. A timestamp jump beyond 100 ms restarts the anchor. Drain pads the remainder
 * with silence and empties the transform.
 */
#include "lomund/encode/aac_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

#include "lomund/clock.h"
#include "lomund/error.h"
#include "lomund/log.h"
#include "lomund/log_rate_limit.h"
#include "lomund/platform/codec/transform.h"
#include "transform_support.h"

namespace lomund::encode {
namespace {

using namespace lomund::platform::codec;

// Average byte rates the encoder is offered, in ascending order; times 8 they give the 96 to 192
// kbit/s named in the header.
constexpr std::uint32_t kAacByteRates[] = {12000, 16000, 20000, 24000};
// Floor for the output buffer size, used when the transform reports a smaller or zero size.
constexpr std::uint32_t kMinimumOutputSampleSize = 8192;
// Bytes at the start of the output type's user data that are skipped; the rest is kept as the
// AudioSpecificConfig.
constexpr std::size_t kUserDataPrefixBytes = 12;
// 100 ms in 100 ns units: an input pts further than this from the expected one, in either
// direction, restarts the timeline.
constexpr std::int64_t kResyncThreshold100ns = 1'000'000;

// Owns one activated transform. Initialize must run before Encode or Drain, and no member is
// guarded by a lock.
class LibavAacEncoder final : public AacEncoder, private TransformOutput {
 public:
  LibavAacEncoder(ComPtr<IMFTransform> transform, std::string name, const AacEncoderConfig& config,
               std::uint32_t bytes_per_second)
      : transform_(std::move(transform)),
        name_(std::move(name)),
        config_(config),
        bytes_per_second_(bytes_per_second) {}

  ~LibavAacEncoder() override { LOMUND_WARN_IF_FAILED(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING, 0)); }

  // Sets the input type before the output type, then reads the AudioSpecificConfig from the
  // negotiated output type, sizes output buffers and starts the stream; any failed check throws.
  void Initialize() {
    std::uint32_t input_streams = 0, output_streams = 0;
    LOMUND_CHECK_HR(transform_->GetStreamCount(&input_streams, &output_streams));
    LOMUND_CHECK(input_streams == 1 && output_streams == 1,
                 "AAC encoder reports {} input and {} output streams; expected one of each", input_streams,
                 output_streams);
    // A transform that does not report stream ids has both ids taken as 0.
    if (Failed(transform_->GetStreamIDs(1, &input_stream_id_, 1, &output_stream_id_))) {
      input_stream_id_ = 0;
      output_stream_id_ = 0;
    }
    SetInputType();
    SetOutputType();
    ReadAudioSpecificConfig();
    MFT_OUTPUT_STREAM_INFO info;
    LOMUND_CHECK_HR(transform_->GetOutputStreamInfo(output_stream_id_, &info));
    provides_samples_ =
        (info.flags & (MFT_OUTPUT_STREAM_PROVIDES_SAMPLES | MFT_OUTPUT_STREAM_CAN_PROVIDE_SAMPLES)) != 0;
    // For example, a reported size of 0 becomes 8192.
    output_sample_size_ = std::max(info.size, kMinimumOutputSampleSize);
    LOMUND_CHECK_HR(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0));
    LOMUND_CHECK_HR(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0));
    LOMUND_LOG_INFO("{} - AAC-LC {} Hz, {} ch, {} kbps", name_, config_.sample_rate, config_.channels,
                    bytes_per_second_ * 8 / 1000);
  }

  void Encode(std::span<const float> interleaved, std::int64_t pts_100ns,
              std::vector<EncodedAudioFrame>& out) override {
    // Empty input returns before anchoring, so the first nonempty call sets the anchor.
    if (interleaved.empty()) return;
    LOMUND_CHECK(interleaved.size() % config_.channels == 0, "{} samples is not a whole number of {}-channel frames",
                 interleaved.size(), config_.channels);
    if (!anchored_) {
      anchor_pts_ = pts_100ns;
      submitted_samples_ = 0;
      units_since_anchor_ = 0;
      anchored_ = true;
    } else {
      // At 48000 Hz with anchor 0 and 9 blocks submitted (9216 samples), the expected pts is
      // 1,920,000; an input at 3,000,000 is 1,080,000 off, which exceeds the threshold and
      // triggers a resync.
      const std::int64_t delta = pts_100ns - ExpectedNextPts();
      if (delta > kResyncThreshold100ns || delta < -kResyncThreshold100ns) {
        LOMUND_LOG_WARN_LIMITED("{} ms timestamp discontinuity, resynchronising", delta / 10'000);
        // Leftover samples from the old timeline are dropped so that they are not stamped with the
        // new anchor.
        pending_.clear();
        anchor_pts_ = pts_100ns;
        submitted_samples_ = 0;
        units_since_anchor_ = 0;
      }
    }
    std::ranges::transform(interleaved, std::back_inserter(pending_), FloatToPcm16);
    // Counted in int16 values: a stereo block is 2048.
    const std::size_t block = std::size_t{config_.channels} * kAacFrameSamples;
    const std::int64_t submitted_before = submitted_samples_;
    // Every block the transform took leaves pending_, also when a later step
    // throws, so no sound is submitted twice.
    const auto drop_submitted = [&] {
      // Stereo with 3000 values pending: one block is submitted, submitted_samples_ rises by 1024,
      // and 2048 values are erased, leaving 952.
      const auto taken = static_cast<std::size_t>(submitted_samples_ - submitted_before) * config_.channels;
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken));
    };
    try {
      // Blocks are read by position and erased only afterwards, so the spans passed to SubmitBlock
      // stay valid while the loop runs.
      for (std::size_t position = 0; pending_.size() - position >= block; position += block) {
        SubmitBlock(std::span(pending_).subspan(position, block), out);
      }
    } catch (...) {
      drop_submitted();
      throw;
    }
    drop_submitted();
  }

  void Drain(std::vector<EncodedAudioFrame>& out) override {
    // After Encode, pending_ holds less than one block, so the resize only appends zeros; the
    // padded block is timed like any other.
    if (!pending_.empty()) {
      pending_.resize(std::size_t{config_.channels} * kAacFrameSamples, 0);
      SubmitBlock(pending_, out);
      pending_.clear();
    }
    LOMUND_WARN_IF_FAILED(transform_->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0));
    EncodedAudioFrame frame;
    while (PullOutput(frame)) {
      out.push_back(std::move(frame));
      frame = {};
    }
  }

  std::span<const std::uint8_t> audio_specific_config() const override { return audio_specific_config_; }
  std::uint32_t sample_rate() const override { return config_.sample_rate; }
  std::uint32_t channels() const override { return config_.channels; }
  std::uint32_t bitrate_bps() const override { return bytes_per_second_ * 8; }
  const std::string& name() const override { return name_; }

 private:
  // The time of the next sample to submit: at 48000 Hz, 4800 submitted samples put it 1,000,000
  // units after the anchor.
  std::int64_t ExpectedNextPts() const {
    return anchor_pts_ + SamplesTo100ns(static_cast<std::uint64_t>(submitted_samples_), config_.sample_rate);
  }

  void SetInputType() {
    // Two bytes per 16-bit sample per channel, so stereo at 48000 Hz gives 4 and 192000 bytes per
    // second.
    const std::uint32_t block_align = config_.channels * 2;
    ComPtr<IMFMediaType> type;
    LOMUND_CHECK_HR(MFCreateMediaType(type.put()));
    LOMUND_CHECK_HR(type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio));
    LOMUND_CHECK_HR(type->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_PCM));
    LOMUND_CHECK_HR(type->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, 16));
    LOMUND_CHECK_HR(type->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, config_.sample_rate));
    LOMUND_CHECK_HR(type->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, config_.channels));
    LOMUND_CHECK_HR(type->SetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, block_align));
    LOMUND_CHECK_HR(type->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, config_.sample_rate * block_align));
    LOMUND_CHECK_HR(type->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, TRUE));
    LOMUND_CHECK_HR(transform_->SetInputType(input_stream_id_, type.get(), 0));
  }

  void SetOutputType() {
    ComPtr<IMFMediaType> type;
    LOMUND_CHECK_HR(MFCreateMediaType(type.put()));
    LOMUND_CHECK_HR(type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio));
    LOMUND_CHECK_HR(type->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_AAC));
    LOMUND_CHECK_HR(type->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, 16));
    LOMUND_CHECK_HR(type->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, config_.sample_rate));
    LOMUND_CHECK_HR(type->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, config_.channels));
    // The only output field taken from the snapped rate rather than from the input format.
    LOMUND_CHECK_HR(type->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, bytes_per_second_));
    LOMUND_CHECK_HR(type->SetUINT32(MF_MT_AAC_PAYLOAD_TYPE, 0));
    LOMUND_CHECK_HR(type->SetUINT32(MF_MT_AAC_AUDIO_PROFILE_LEVEL_INDICATION, 0x29));
    LOMUND_CHECK_HR(transform_->SetOutputType(output_stream_id_, type.get(), 0));
  }

  // Any failed step, or user data no longer than the skipped prefix, leaves the previous config
  // untouched; the config stays empty if it is never read.
  void ReadAudioSpecificConfig() {
    ComPtr<IMFMediaType> type;
    std::uint32_t size = 0;
    if (Failed(transform_->GetOutputCurrentType(output_stream_id_, type.put())) ||
        Failed(type->GetBlobSize(MF_MT_USER_DATA, &size)) || size <= kUserDataPrefixBytes) {
      return;
    }
    std::vector<std::uint8_t> user_data(size);
    if (Failed(type->GetBlob(MF_MT_USER_DATA, user_data.data(), size, nullptr))) return;
    audio_specific_config_.assign(user_data.begin() + kUserDataPrefixBytes, user_data.end());
  }

  // Copies the block into a new memory buffer, stamps it with the expected pts and a 1024-sample
  // duration, submits it, and then pulls whatever output is ready.
  void SubmitBlock(std::span<const std::int16_t> block, std::vector<EncodedAudioFrame>& out) {
    const auto bytes = static_cast<std::uint32_t>(block.size_bytes());
    ComPtr<IMFMediaBuffer> buffer;
    LOMUND_CHECK_HR(MFCreateMemoryBuffer(bytes, buffer.put()));
    std::uint8_t* target = nullptr;
    LOMUND_CHECK_HR(buffer->Lock(&target, nullptr, nullptr));
    std::memcpy(target, block.data(), bytes);
    LOMUND_CHECK_HR(buffer->Unlock());
    LOMUND_CHECK_HR(buffer->SetCurrentLength(bytes));
    ComPtr<IMFSample> sample;
    LOMUND_CHECK_HR(MFCreateSample(sample.put()));
    LOMUND_CHECK_HR(sample->AddBuffer(buffer.get()));
    LOMUND_CHECK_HR(sample->SetSampleTime(ExpectedNextPts()));
    LOMUND_CHECK_HR(sample->SetSampleDuration(SamplesTo100ns(kAacFrameSamples, config_.sample_rate)));
    LOMUND_CHECK_HR(transform_->ProcessInput(input_stream_id_, sample.get(), 0));
    // Counted only after ProcessInput succeeds, so drop_submitted in Encode erases exactly the
    // blocks the transform accepted.
    submitted_samples_ += kAacFrameSamples;
    EncodedAudioFrame frame;
    while (PullOutput(frame)) {
      out.push_back(std::move(frame));
      frame = {};
    }
  }

  // Returns true only with a nonempty unit in `frame`; false ends the caller's pull loop.
  bool PullOutput(EncodedAudioFrame& frame) {
    ComPtr<IMFSample> produced;
    const HRESULT hr = ProcessOutput(*transform_, &produced);
    if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) return false;
    // After renegotiating, false is returned, so output still waiting is picked up by a later
    // pull.
    if (hr == MF_E_TRANSFORM_STREAM_CHANGE) {
      SetOutputType();
      ReadAudioSpecificConfig();
      return false;
    }
    LOMUND_CHECK_HR(hr);
    if (!produced) return false;

    ComPtr<IMFMediaBuffer> contiguous;
    LOMUND_CHECK_HR(produced->ConvertToContiguousBuffer(contiguous.put()));
    std::uint8_t* data = nullptr;
    std::uint32_t length = 0;
    LOMUND_CHECK_HR(contiguous->Lock(&data, nullptr, &length));
    frame.data.assign(data, data + length);
    LOMUND_CHECK_HR(contiguous->Unlock());
    // The transform times every unit by the block it came from; a unit
    // without a time is counted on from the current anchor, not from creation,
    // so a resynchronised timeline does not jump ahead.
    if (Failed(produced->GetSampleTime(&frame.pts))) {
      // 1024 samples times 10^7 over the rate: at 48000 Hz, unit 3 gets anchor + 640,000.
      // Multiplying before dividing keeps the rounding error below one unit.
      frame.pts = anchor_pts_ + units_since_anchor_ * 10'240'000'000 / config_.sample_rate;
    }
    if (Failed(produced->GetSampleDuration(&frame.duration))) {
      frame.duration = 10'240'000'000 / config_.sample_rate;
    }
    // Incremented for every pulled sample, including empty ones.
    ++units_since_anchor_;
    return !frame.data.empty();
  }

  ComPtr<IMFTransform> transform_;
  std::string name_;
  AacEncoderConfig config_;
  std::uint32_t bytes_per_second_;
  std::uint32_t input_stream_id_ = 0;
  std::vector<std::uint8_t> audio_specific_config_;
  // Interleaved PCM not yet submitted; between calls it holds less than one block.
  std::vector<std::int16_t> pending_;
  std::int64_t anchor_pts_ = 0;
  // Samples per channel submitted since the anchor; ExpectedNextPts is derived from it.
  std::int64_t submitted_samples_ = 0;
  // Units pulled since the anchor; used only to time units that arrive without a time.
  std::int64_t units_since_anchor_ = 0;
  bool anchored_ = false;
};

}  // namespace

// 112000 bps targets 14000 bytes, which lies 2000 from both 12000 and 16000; the strict comparison
// keeps the first, 12000.
std::uint32_t NearestAacBitrate(std::uint32_t bits_per_second) {
  const std::int64_t target = bits_per_second / 8;
  std::uint32_t best = kAacByteRates[0];
  std::int64_t best_difference = std::numeric_limits<std::int64_t>::max();
  for (const std::uint32_t rate : kAacByteRates) {
    const std::int64_t difference = std::abs(target - std::int64_t{rate});
    if (difference < best_difference) {
      best = rate;
      best_difference = difference;
    }
  }
  return best;
}

std::int16_t FloatToPcm16(float sample) {
  if (std::isnan(sample)) return 0;  // a NaN would pass the clamp and make the conversion undefined
  // The clamp maps -1 to -32767 and never reaches -32768. A value of 0.5 gives 16383.5, which
  // rounds to 16384 under the default rounding mode.
  return static_cast<std::int16_t>(std::nearbyint(std::clamp(sample, -1.0f, 1.0f) * 32767.0f));
}

std::unique_ptr<AacEncoder> CreateAacEncoder(const AacEncoderConfig& config) {
  LOMUND_CHECK(config.sample_rate == 44100 || config.sample_rate == 48000,
               "the AAC encoder takes 44100 or 48000 Hz, not {}", config.sample_rate);
  LOMUND_CHECK(config.channels == 1 || config.channels == 2, "{} channels is outside what we share", config.channels);
  const std::uint32_t bytes_per_second = NearestAacBitrate(config.bitrate_bps);
  // For example, 100000 bps targets 12500 bytes, snaps to 12000, and logs 96 kbps.
  if (bytes_per_second * 8 != config.bitrate_bps) {
    LOMUND_LOG_INFO("{} kbps is not offered by the AAC encoder; using {}", config.bitrate_bps / 1000,
                    bytes_per_second * 8 / 1000);
  }
  const MFT_REGISTER_TYPE_INFO output_info{MFMediaType_Audio, MFAudioFormat_AAC};
  ActivateList raw_activates;
  std::uint32_t count = 0;
  // Asks for synchronous, locally registered audio encoders that output AAC, in the system's
  // sorted order.
  LOMUND_CHECK_HR(MFTEnumEx(MFT_CATEGORY_AUDIO_ENCODER,
                            MFT_ENUM_FLAG_SYNCMFT | MFT_ENUM_FLAG_LOCALMFT | MFT_ENUM_FLAG_SORTANDFILTER, nullptr,
                            &output_info, &raw_activates, &count));
  for (const ComPtr<IMFActivate>& activate : raw_activates) {
    if (!activate) continue;
    const std::string name = FriendlyName(*activate);
    ComPtr<IMFTransform> transform;
    if (Failed(activate->ActivateObject(transform.put()))) continue;
    auto encoder = std::make_unique<LibavAacEncoder>(transform, name, config, bytes_per_second);
    // Candidates that fail to activate or initialise are passed over, and the next one is tried.
    if (auto initialized = InitializedOrNull(std::move(encoder), *activate, name)) return initialized;
  }
  // Throws when no listed transform could be used.
  LOMUND_FAIL("no AAC encoder of libavcodec could be initialised");
}

}  // namespace lomund::encode
