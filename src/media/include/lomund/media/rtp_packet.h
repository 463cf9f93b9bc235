#pragma once
// A view of one received RTP packet (RFC 3550).

#include <cstdint>

#include "lomund/media/bytes.h"

namespace lomund::media {

struct RtpPacket {
  std::uint8_t payload_type = 0;  // seven bits
  bool marker = false;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  // Into the packet: after the header, contributing sources and extension,
  // before any padding. May be empty.
  ByteSpan payload;
};

// Fills `out` and returns true when the packet is well formed; on false
// `out` is not to be used.
bool ParseRtpPacket(ByteSpan packet, RtpPacket& out);

}  // namespace lomund::media
