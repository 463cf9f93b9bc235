#pragma once
// What every RTP packet of a share looks like on the wire, for the media
// code that writes and reads them and the WebRTC stack that carries them.

#include <cstddef>
#include <cstdint>

namespace lomund {

// The fixed RTP header: flags, payload type, sequence number, timestamp and
// SSRC, before any contributing sources or extension.
inline constexpr std::size_t kRtpHeaderSize = 12;

// The dynamic payload types of a share's H.264 and AAC tracks.
inline constexpr std::uint8_t kVideoPayloadType = 96;
inline constexpr std::uint8_t kAudioPayloadType = 97;

// The RTP clock of H.264 video.
inline constexpr std::uint32_t kVideoClockRate = 90'000;

}  // namespace lomund
