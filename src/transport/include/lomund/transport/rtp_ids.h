// The fixed RTP identities of a share's two tracks, as the offer announces
// them and the peer sender stamps them.
#pragma once

#include <cstdint>

namespace lomund::transport {

inline constexpr std::uint32_t kVideoSsrc = 0x4C4D4456;
inline constexpr std::uint32_t kAudioSsrc = 0x4C4D4441;
inline constexpr std::uint8_t kVideoPayloadType = 96;
inline constexpr std::uint8_t kAudioPayloadType = 97;

}  // namespace lomund::transport
