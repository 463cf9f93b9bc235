#pragma once
// Raw AAC access units to RTP packets (aac_rtp_format.h): one access unit
// per packet, fragmented when it does not fit.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lomund/media/aac_rtp_format.h"
#include "lomund/media/bytes.h"
#include "lomund/media/rtp_packetizer_config.h"
#include "lomund/media/rtp_packetizer.h"
#include "lomund/rtp_wire.h"

namespace lomund::media {

using AacRtpPacketizerConfig = RtpPacketizerConfig;

// One receiver's AAC stream, timestamps in sample-rate units. An empty access
// unit gives no packets; one larger than kMaxAuSize makes Packetize and
// Payloads throw lomund::Error and change nothing. Not thread-safe: one owner
// at a time. Copyable and movable as a value.
class AacRtpPacketizer : public RtpPacketizer {
 public:
  static constexpr std::size_t kAuHeaderSectionBytes = kAacAuHeaderSectionBytes;
  static constexpr std::size_t kMaxAuSize = kAacMaxAuSize;

  // Throws lomund::Error when max_payload_size (which must be more than 16)
  // leaves no room for a payload.
  explicit AacRtpPacketizer(AacRtpPacketizerConfig config);

 private:
  static RtpPayloads Cut(ByteSpan access_unit, std::size_t max_packet_size);
};

}  // namespace lomund::media
