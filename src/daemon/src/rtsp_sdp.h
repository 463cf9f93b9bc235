#pragma once
// The session description DESCRIBE answers with.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "lomund/daemon/media_stream.h"

namespace lomund::daemon {

// H.264 as payload type 96 from the SPS and PPS in `parameter_sets` (Annex
// B); with an audio configuration, AAC-hbr as payload type 97. Throws when
// the configuration has no AudioSpecificConfig and its rate or channel count
// has none either.
std::string BuildSdp(std::span<const std::uint8_t> parameter_sets, std::uint32_t video_kbps,
                     const std::optional<AudioConfig>& audio);

// Standard base64 with "=" padding.
std::string Base64Encode(std::span<const std::uint8_t> bytes);

}  // namespace lomund::daemon
