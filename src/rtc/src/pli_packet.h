// The RTCP picture-loss indication a receiver sends for a keyframe.
#pragma once

#include <array>
#include <cstdint>

namespace lomund::rtc {

// 12 bytes: V=2, FMT=1, PT=206, length 2, then both SSRCs.
std::array<std::uint8_t, 12> MakePliPacket(std::uint32_t senderSsrc, std::uint32_t mediaSsrc);

}  // namespace lomund::rtc
