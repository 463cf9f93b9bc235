// Any rate and channel count either throws lomund::Error or gives the two
// bytes of AAC LC with that rate's index and that channel configuration.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>

#include "fuzz_check.h"
#include "lomund/error.h"
#include "lomund/media/audio_specific_config.h"

// Reads a rate and a channel count from the fuzz bytes, then predicts validity: the rate must be
// one of the thirteen table entries and the channel count 1 or 2. On success, the two bytes are
// read as one big-endian 16-bit value and split into fields: 5 bits of object type (2), 4 bits of
// table position, 4 bits of channel count, then 3 zero bits. For example, 48000 Hz (position 3) in
// stereo gives 2<<11 | 3<<7 | 2<<3 = 0x1190. A lomund::Error is expected only for an invalid pair.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::array<std::uint32_t, 13> kRates = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                           22050, 16000, 12000, 11025, 8000,  7350};
  FuzzedDataProvider input(data, size);
  const std::uint32_t rate = input.ConsumeIntegral<std::uint32_t>();
  const std::uint32_t channels = input.ConsumeIntegral<std::uint32_t>();
  const auto known = std::find(kRates.begin(), kRates.end(), rate);
  const bool valid = known != kRates.end() && (channels == 1 || channels == 2);
  try {
    const lomund::media::Bytes config = lomund::media::MakeAacLcAudioSpecificConfig(rate, channels);
    LOMUND_FUZZ_CHECK(valid);
    LOMUND_FUZZ_CHECK(config.size() == 2);
    const unsigned value = config[0] << 8 | config[1];
    LOMUND_FUZZ_CHECK(value >> 11 == 2);
    LOMUND_FUZZ_CHECK((value >> 7 & 0xF) == static_cast<unsigned>(known - kRates.begin()));
    LOMUND_FUZZ_CHECK((value >> 3 & 0xF) == channels);
    LOMUND_FUZZ_CHECK((value & 0x7) == 0);
  } catch (const lomund::Error&) {
    LOMUND_FUZZ_CHECK(!valid);
  }
  return 0;
}
