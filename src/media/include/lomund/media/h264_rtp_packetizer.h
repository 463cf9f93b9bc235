#pragma once
// H.264 access units to RTP packets (RFC 6184, packetization mode 1: single
// NAL unit packets and FU-A fragments).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lomund/media/bytes.h"
#include "lomund/media/rtp_packetizer_config.h"

namespace lomund::media {

// Not thread-safe: one owner at a time. Copyable and movable as a value.
class H264RtpPacketizer {
 public:
  static constexpr std::size_t kRtpHeaderSize = 12;

  // Throws lomund::Error when max_payload_size (which must be more than 14)
  // cannot carry an FU-A fragment.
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
