// The fixed RTP identities of a share's two tracks, as the offer announces
// them and the peer sender stamps them.
#pragma once

#include <cstdint>
#include <string_view>

#include "lomund/rtp_wire.h"

namespace lomund::transport {

inline constexpr std::uint32_t kVideoSsrc = 0x4C4D4456;
inline constexpr std::uint32_t kAudioSsrc = 0x4C4D4441;
using ::lomund::kAudioPayloadType;
using ::lomund::kVideoPayloadType;
// The names the offer gives the tracks' sources, and their sender reports.
inline constexpr std::string_view kVideoCname = "lomund-video";
inline constexpr std::string_view kAudioCname = "lomund-audio";

}  // namespace lomund::transport
