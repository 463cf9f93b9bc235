#pragma once
// H.264 NAL unit types, as the encoder writes them, the RTP payload format
// carries them and the WebRTC stack looks into them for keyframes.

#include <cstdint>

namespace lomund {

inline constexpr std::uint8_t kNalTypeIdr = 5;
inline constexpr std::uint8_t kNalTypeSps = 7;
inline constexpr std::uint8_t kNalTypePps = 8;
inline constexpr std::uint8_t kNalTypeAccessUnitDelimiter = 9;
// The aggregation and fragmentation units of the RTP payload format.
inline constexpr std::uint8_t kNalTypeStapA = 24;
inline constexpr std::uint8_t kNalTypeFuA = 28;
// The start and end bits of an FU header.
inline constexpr std::uint8_t kFuStart = 0x80;
inline constexpr std::uint8_t kFuEnd = 0x40;

// The type in a NAL unit header, or in an FU header.
inline std::uint8_t NalType(std::uint8_t header) { return header & 0x1F; }

}  // namespace lomund
