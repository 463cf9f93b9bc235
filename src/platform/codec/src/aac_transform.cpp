// The AAC-LC encoder transform on libavcodec's built-in "aac" encoder: 16-bit
// PCM blocks of 1024 samples per channel in, raw access units out. The codec
// opens when the output type is set, so the AudioSpecificConfig is known at
// once. Each output unit carries the time of the sound it decodes to: the
// codec puts its priming samples (its delay) in front of the first block, so
// a unit is timed by the block it came from less that delay.

#include <algorithm>
#include <array>
#include <deque>

extern "C" {
#include <libavutil/channel_layout.h>
}

#include "av_status.h"
#include "av_transform.h"
#include "catalog.h"
#include "lomund/clock.h"

namespace lomund::platform::codec {
namespace {

constexpr std::uint32_t kBlockSamples = 1024;
constexpr std::array<std::uint32_t, 4> kOfferedByteRates = {12000, 16000, 20000, 24000};

// The fixed fields that lead the user data: payload type 0 (raw), profile and
// level indication 0x29, structure type and reserved fields 0.
constexpr std::array<std::uint8_t, 12> kUserDataPrefix = {0, 0, 0x29, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// The AAC-LC AudioSpecificConfig is the first two bytes of the codec's
// extradata; the rest is an explicit "no SBR" extension players do not need.
constexpr int kAudioSpecificConfigBytes = 2;

struct AudioFormat {
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
};

bool ReadFormat(const IMFMediaType& type, MediaGuid subtype, AudioFormat* format) {
  MediaGuid major{}, actual{};
  std::uint32_t bits = 0;
  return Succeeded(type.GetGUID(MF_MT_MAJOR_TYPE, &major)) && major == MFMediaType_Audio &&
         Succeeded(type.GetGUID(MF_MT_SUBTYPE, &actual)) && actual == subtype &&
         Succeeded(type.GetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, &bits)) && bits == 16 &&
         Succeeded(type.GetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, &format->sample_rate)) &&
         (format->sample_rate == 44100 || format->sample_rate == 48000) &&
         Succeeded(type.GetUINT32(MF_MT_AUDIO_NUM_CHANNELS, &format->channels)) &&
         (format->channels == 1 || format->channels == 2);
}

class AacTransform final : public AvEncoderTransform {
 public:
  explicit AacTransform(const AVCodec* codec) : codec_(codec) {}

  HRESULT SetInputType(std::uint32_t stream_id, IMFMediaType* type, std::uint32_t flags) override {
    if (type == nullptr) return E_POINTER;
    if (stream_id != 0 || flags != 0) return E_INVALIDARG;
    if (!ReadFormat(*type, MFAudioFormat_PCM, &format_)) return MF_E_INVALIDMEDIATYPE;
    input_type_ = CopyType(*type);
    block_duration_ = SamplesTo100ns(kBlockSamples, format_.sample_rate);
    return S_OK;
  }

  HRESULT SetOutputType(std::uint32_t stream_id, IMFMediaType* type, std::uint32_t flags) override {
    if (type == nullptr) return E_POINTER;
    if (stream_id != 0 || flags != 0) return E_INVALIDARG;
    if (!input_type_) return MF_E_TRANSFORM_TYPE_NOT_SET;
    AudioFormat format;
    std::uint32_t byte_rate = 0, payload = 0;
    if (!ReadFormat(*type, MFAudioFormat_AAC, &format) || format.sample_rate != format_.sample_rate ||
        format.channels != format_.channels || Failed(type->GetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, &byte_rate)) ||
        std::find(kOfferedByteRates.begin(), kOfferedByteRates.end(), byte_rate) == kOfferedByteRates.end() ||
        (Succeeded(type->GetUINT32(MF_MT_AAC_PAYLOAD_TYPE, &payload)) && payload != 0)) {
      return MF_E_INVALIDMEDIATYPE;
    }
    CodecContextPtr context(avcodec_alloc_context3(codec_));
    if (!context) return E_OUTOFMEMORY;
    context->sample_fmt = AV_SAMPLE_FMT_FLTP;
    context->sample_rate = static_cast<int>(format_.sample_rate);
    av_channel_layout_default(&context->ch_layout, static_cast<int>(format_.channels));
    context->bit_rate = std::int64_t{byte_rate} * 8;
    context->profile = FF_PROFILE_AAC_LOW;
    context->time_base = AVRational{1, static_cast<int>(format_.sample_rate)};
    context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    const int result = avcodec_open2(context.get(), codec_, nullptr);
    if (result < 0) return HResultFromAv(result);
    if (context->extradata_size < kAudioSpecificConfigBytes) return MF_E_INVALIDMEDIATYPE;
    delay_ = SamplesTo100ns(static_cast<std::uint64_t>(context->initial_padding), format_.sample_rate);
    context_ = std::move(context);
    output_type_ = CopyType(*type);
    times_.clear();
    return S_OK;
  }

  HRESULT ProcessMessage(MFT_MESSAGE_TYPE message, std::uintptr_t) override {
    switch (message) {
      case MFT_MESSAGE_NOTIFY_BEGIN_STREAMING:
      case MFT_MESSAGE_NOTIFY_START_OF_STREAM:
      case MFT_MESSAGE_NOTIFY_END_OF_STREAM:
      case MFT_MESSAGE_NOTIFY_END_STREAMING:
      case MFT_MESSAGE_COMMAND_FLUSH:
        return S_OK;
      case MFT_MESSAGE_COMMAND_DRAIN:
        return Send(nullptr);
      case MFT_MESSAGE_SET_D3D_MANAGER:
        return E_NOTIMPL;
    }
    return E_INVALIDARG;
  }

  // One block of kBlockSamples interleaved 16-bit samples per channel.
  HRESULT ProcessInput(std::uint32_t stream_id, IMFSample* sample, std::uint32_t flags) override {
    HRESULT hr = CheckInput(stream_id, sample, flags);
    if (Failed(hr)) return hr;
    ComPtr<IMFMediaBuffer> buffer;
    hr = sample->ConvertToContiguousBuffer(buffer.put());
    if (Failed(hr)) return hr;
    std::uint8_t* data = nullptr;
    std::uint32_t length = 0;
    hr = buffer->Lock(&data, nullptr, &length);
    if (Failed(hr)) return hr;
    const std::uint32_t channels = format_.channels;
    if (length != kBlockSamples * channels * sizeof(std::int16_t)) {
      buffer->Unlock();
      return E_INVALIDARG;
    }
    FramePtr block(av_frame_alloc());
    block->format = AV_SAMPLE_FMT_FLTP;
    block->sample_rate = context_->sample_rate;
    block->nb_samples = kBlockSamples;
    int result = av_channel_layout_copy(&block->ch_layout, &context_->ch_layout);
    if (result >= 0) result = av_frame_get_buffer(block.get(), 0);
    if (result < 0) {
      buffer->Unlock();
      return HResultFromAv(result);
    }
    const auto* pcm = reinterpret_cast<const std::int16_t*>(data);
    for (std::uint32_t channel = 0; channel < channels; ++channel) {
      auto* plane = reinterpret_cast<float*>(block->extended_data[channel]);
      for (std::uint32_t i = 0; i < kBlockSamples; ++i) plane[i] = pcm[i * channels + channel] / 32768.0f;
    }
    buffer->Unlock();

    std::int64_t time = next_time_, duration = 0;
    sample->GetSampleTime(&time);
    if (Succeeded(sample->GetSampleDuration(&duration))) block_duration_ = duration;
    hr = Send(block.get());
    if (Succeeded(hr)) times_.push_back(time);
    next_time_ = time + block_duration_;
    return hr;
  }

 private:
  void Stamp(const AVPacket&, IMFSample* sample) override {
    std::int64_t time = next_time_;
    if (times_.empty()) {
      next_time_ += block_duration_;
    } else {
      time = times_.front();
      times_.pop_front();
    }
    sample->SetSampleTime(time - delay_);
    sample->SetSampleDuration(block_duration_);
  }

  HRESULT DescribeOutput(IMFMediaType* type) override {
    std::vector<std::uint8_t> user_data(kUserDataPrefix.begin(), kUserDataPrefix.end());
    user_data.insert(user_data.end(), context_->extradata, context_->extradata + kAudioSpecificConfigBytes);
    return type->SetBlob(MF_MT_USER_DATA, user_data.data(), static_cast<std::uint32_t>(user_data.size()));
  }

  const AVCodec* codec_;
  AudioFormat format_;
  std::deque<std::int64_t> times_;  // of the blocks whose units are still inside the codec
  std::int64_t next_time_ = 0;      // the time following the last block
  std::int64_t block_duration_ = 0;
  std::int64_t delay_ = 0;  // the codec's priming samples, in 100 ns
};

}  // namespace

ActivateList AacEncoderActivations() {
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (codec == nullptr) return {};
  return {MakeCom<IMFActivate>(L"aac", [codec](ComPtr<IMFTransform>* transform) -> HRESULT {
    *transform = MakeCom<AacTransform>(codec);
    return S_OK;
  })};
}

}  // namespace lomund::platform::codec
