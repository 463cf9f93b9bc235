// What a datagram on the one ICE component carries (RFC 7983).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "lomund/rtp_wire.h"

namespace lomund::rtc {

enum class PacketKind { Dtls, Rtp, Rtcp, Other };

// First byte 20–63: DTLS; 128–191: RTP, or RTCP when the second byte is
// 192–223. Anything else, or too short to tell, is Other.
PacketKind ClassifyPacket(std::span<const std::uint8_t> datagram);

}  // namespace lomund::rtc
