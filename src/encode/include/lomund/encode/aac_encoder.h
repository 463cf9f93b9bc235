#pragma once
// The AAC-LC encoder: interleaved float samples into raw access units of 1024
// samples per channel, timed on the encoder's own count of samples.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lomund/encode/encoded_media.h"

namespace lomund::encode {

inline constexpr std::uint32_t kAacFrameSamples = 1024;

struct AacEncoderConfig {
  std::uint32_t sample_rate = 48000;   // 44100 or 48000
  std::uint32_t channels = 2;          // 1 or 2
  std::uint32_t bitrate_bps = 128000;  // snapped to 96, 128, 160 or 192 kbit/s
};

class AacEncoder {
 public:
  virtual ~AacEncoder() = default;
  // Whole sample frames with the capture time of the first. Appends every
  // access unit the encoder releases to `out`; keeps what is left over.
  virtual void Encode(std::span<const float> interleaved, std::int64_t pts_100ns,
                      std::vector<EncodedAudioFrame>& out) = 0;
  // Pads the leftover with silence to one block and flushes the encoder.
  virtual void Drain(std::vector<EncodedAudioFrame>& out) = 0;
  // The 2-byte AAC-LC AudioSpecificConfig; valid until the next Encode or Drain.
  virtual std::span<const std::uint8_t> audio_specific_config() const = 0;
  virtual std::uint32_t sample_rate() const = 0;
  virtual std::uint32_t channels() const = 0;
  virtual std::uint32_t bitrate_bps() const = 0;
  virtual const std::string& name() const = 0;
};

std::unique_ptr<AacEncoder> CreateAacEncoder(const AacEncoderConfig& config);

// The offered average byte rate nearest to `bits_per_second` / 8; a tie
// keeps the lower rate.
std::uint32_t NearestAacBitrate(std::uint32_t bits_per_second);

// Clamps to [-1, 1] and scales to 16 bits, rounding to nearest even; NaN is 0.
std::int16_t FloatToPcm16(float sample);

}  // namespace lomund::encode
