#pragma once
// The RTP fixed header (RFC 3550) both packetizers and the parser use.

#include <cstddef>
#include <cstdint>

#include "lomund/big_endian.h"
#include "lomund/media/bytes.h"
#include "lomund/rtp_wire.h"

namespace lomund::media {

// What a packetizer stamps on each packet; `sequence` is the next number.
struct RtpStreamState {
  std::uint8_t payload_type;
  std::uint32_t ssrc;
  std::uint16_t& sequence;
};

// Appends the 12-byte fixed header (version 2, no padding, extension or
// contributing sources) and advances the sequence number, wrapping at 16 bits.
inline void WriteRtpHeader(const RtpStreamState& stream, Bytes& packet, std::uint32_t timestamp, bool marker) {
  const std::size_t at = packet.size();
  packet.resize(at + kRtpHeaderSize);
  std::uint8_t* header = packet.data() + at;
  header[0] = 0x80;
  header[1] = static_cast<std::uint8_t>((marker ? 0x80 : 0x00) | (stream.payload_type & 0x7F));
  WriteBigEndian16({header + 2, 2}, stream.sequence++);
  WriteBigEndian32({header + 4, 4}, timestamp);
  WriteBigEndian32({header + 8, 4}, stream.ssrc);
}

// A value of the system's non-deterministic generator: two draws, the second
// shifted left by 16 and combined by exclusive or.
std::uint32_t RandomRtpValue();

// Replaces a zero SSRC with a random one and returns the first sequence
// number: the configured one, or a random one for 0.
inline std::uint16_t ResolveRandomFields(std::uint32_t& ssrc, std::uint16_t initial_sequence) {
  if (ssrc == 0) ssrc = RandomRtpValue();
  return initial_sequence != 0 ? initial_sequence : static_cast<std::uint16_t>(RandomRtpValue());
}

}  // namespace lomund::media
