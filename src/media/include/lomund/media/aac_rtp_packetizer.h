#pragma once
// Raw AAC access units to RTP packets (RFC 3640 "mpeg4-generic", AAC-hbr:
// AU-size 13 bits, AU-Index and AU-Index-delta 3 bits): one access unit per
// packet, fragmented when it does not fit.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lomund/media/bytes.h"

namespace lomund::media {

struct AacRtpPacketizerConfig {
  std::uint8_t payload_type = 97;       // only the low seven bits are written
  std::uint32_t ssrc = 0;               // 0 draws a random SSRC
  std::size_t max_payload_size = 1200;  // the largest packet, 12-byte header included; > 16
  std::uint16_t initial_sequence = 0;   // 0 draws a random first sequence number
};

// Not thread-safe: one owner at a time. Copyable and movable as a value.
class AacRtpPacketizer {
 public:
  static constexpr std::size_t kRtpHeaderBytes = 12;
  static constexpr std::size_t kAuHeaderSectionBytes = 4;  // AU-headers-length and one AU header
  static constexpr std::size_t kMaxAuSize = 8191;          // the largest 13-bit AU-size

  // Throws lomund::Error when max_payload_size leaves no room for a payload.
  explicit AacRtpPacketizer(AacRtpPacketizerConfig config);

  // Appends the packets of one raw access unit to `packets` (not cleared).
  // Every packet carries `timestamp` (sample-rate units); the one ending the
  // access unit has the marker. An empty unit gives nothing; one larger than
  // kMaxAuSize throws lomund::Error and changes nothing.
  void Packetize(ByteSpan access_unit, std::uint32_t timestamp, std::vector<Bytes>& packets);

  // The configuration with the SSRC resolved.
  const AacRtpPacketizerConfig& config() const { return config_; }
  // The sequence number of the next packet.
  std::uint16_t sequence() const { return sequence_; }

 private:
  AacRtpPacketizerConfig config_;
  std::uint16_t sequence_;
};

}  // namespace lomund::media
