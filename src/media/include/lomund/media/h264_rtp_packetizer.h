#pragma once
// H.264 access units to RTP packets (RFC 6184, packetization mode 1: single
// NAL unit packets and FU-A fragments).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lomund/media/bytes.h"

namespace lomund::media {

struct RtpPacketizerConfig {
  std::uint8_t payload_type = 96;       // only the low seven bits are written
  std::uint32_t ssrc = 0;               // 0 draws a random SSRC
  std::size_t max_payload_size = 1200;  // the largest packet, 12-byte header included; > 14
  std::uint16_t initial_sequence = 0;   // 0 draws a random first sequence number
};

// Not thread-safe: one owner at a time. Copyable and movable as a value.
class H264RtpPacketizer {
 public:
  static constexpr std::size_t kRtpHeaderSize = 12;

  // Throws lomund::Error when max_payload_size cannot carry an FU-A fragment.
  explicit H264RtpPacketizer(RtpPacketizerConfig config);

  // Appends the packets of one Annex B access unit to `packets` (not cleared).
  // Every packet carries `timestamp` (90 kHz); the last one has the marker.
  void Packetize(ByteSpan access_unit, std::uint32_t timestamp, std::vector<Bytes>& packets);

  // The configuration with the SSRC resolved.
  const RtpPacketizerConfig& config() const { return config_; }
  // The sequence number of the next packet.
  std::uint16_t sequence() const { return sequence_; }

 private:
  RtpPacketizerConfig config_;
  std::uint16_t sequence_;
};

}  // namespace lomund::media
