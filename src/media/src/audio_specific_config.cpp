/*
 * Packs an AAC-LC AudioSpecificConfig into two bytes. The sample rate is looked up in the MPEG-4
 * sampling-frequency table, and its position there is the index written.
 */
#include "lomund/media/audio_specific_config.h"

#include <array>

#include "lomund/error.h"

namespace lomund::media {
namespace {

constexpr std::array<std::uint32_t, 13> kSamplingFrequencies = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                                22050, 16000, 12000, 11025, 8000,  7350};

constexpr std::uint32_t kAudioObjectTypeAacLc = 2;

int SamplingFrequencyIndex(std::uint32_t rate) {
  for (std::size_t i = 0; i < kSamplingFrequencies.size(); ++i) {
    if (kSamplingFrequencies[i] == rate) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

Bytes MakeAacLcAudioSpecificConfig(std::uint32_t sample_rate, std::uint32_t channels) {
  const int frequency_index = SamplingFrequencyIndex(sample_rate);
  LOMUND_CHECK(frequency_index >= 0, "{} Hz is not an MPEG-4 sampling frequency", sample_rate);
  LOMUND_CHECK(channels >= 1 && channels <= 2, "{} channels is outside what we encode", channels);
  // Bits from the top are 5 for object type, 4 for frequency index, 4 for channel configuration,
  // then 3 zero flags (frame length 1024). For 48000 Hz stereo: 2<<11 | 3<<7 | 2<<3 = 0x1190,
  // bytes 11 90.
  const std::uint32_t value =
      kAudioObjectTypeAacLc << 11 | static_cast<std::uint32_t>(frequency_index) << 7 | channels << 3;
  return {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value & 0xFF)};
}

}  // namespace lomund::media
