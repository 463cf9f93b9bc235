#pragma once
// What an RTP packetizer stamps on its packets and how large they may be.

#include <cstddef>
#include <cstdint>

namespace lomund::media {

struct RtpPacketizerConfig {
  std::uint8_t payload_type = 0;        // only the low seven bits are written
  std::uint32_t ssrc = 0;               // 0 draws a random SSRC
  std::size_t max_payload_size = 1200;  // the largest packet in bytes, the 12-byte RTP header included
  std::uint16_t initial_sequence = 0;   // 0 draws a random first sequence number
};

}  // namespace lomund::media
