// The RTCP generic NACK a receiver sends for lost packets (RFC 4585, 6.2.1).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace lomund::rtc {

// One NACK naming `sequences` (ascending, modulo 65536): each FCI holds a
// packet ID and a bitmask of the 16 after it, so nearby losses share one.
std::vector<std::uint8_t> MakeNackPacket(std::uint32_t senderSsrc, std::uint32_t mediaSsrc,
                                         std::span<const std::uint16_t> sequences);

}  // namespace lomund::rtc
