#pragma once
// The two-byte MPEG-4 AudioSpecificConfig of an AAC-LC stream.

#include <cstdint>

#include "lomund/media/bytes.h"

namespace lomund::media {

// AAC LC, the rate's sampling-frequency index, the channel count as channel
// configuration, frame length 1024. Throws lomund::Error for a rate outside
// the MPEG-4 table or a channel count other than 1 or 2.
Bytes MakeAacLcAudioSpecificConfig(std::uint32_t sample_rate, std::uint32_t channels);

}  // namespace lomund::media
