#pragma once
// Raw AAC access units to RTP packets (RFC 3640 "mpeg4-generic", AAC-hbr:
// AU-size 13 bits, AU-Index and AU-Index-delta 3 bits): one access unit per
// packet, fragmented when it does not fit.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lomund/media/bytes.h"
#include "lomund/media/rtp_packetizer_config.h"
#include "lomund/media/rtp_payloads.h"
#include "lomund/media/rtp_stamper.h"
#include "lomund/rtp_wire.h"

namespace lomund::media {

using AacRtpPacketizerConfig = RtpPacketizerConfig;

// One receiver's AAC stream. Not thread-safe: one owner at a time. Copyable
// and movable as a value.
class AacRtpPacketizer : public RtpStamper {
 public:
  static constexpr std::size_t kAuHeaderSectionBytes = 4;  // AU-headers-length and one AU header
  static constexpr std::size_t kMaxAuSize = 8191;          // the largest 13-bit AU-size

  // Throws lomund::Error when max_payload_size (which must be more than 16)
  // leaves no room for a payload.
  explicit AacRtpPacketizer(AacRtpPacketizerConfig config);

  // The payloads of one raw access unit at this packetizer's packet size, cut
  // once into the unit's memo and shared with every other receiver of the
  // unit. Stamp them with AppendPacket: every packet carries the unit's
  // timestamp (sample-rate units); the one ending the unit has the marker. An
  // empty unit gives none; one larger than kMaxAuSize throws lomund::Error.
  const RtpPayloads& Payloads(const RtpPayloadMemo& memo, ByteSpan access_unit) const {
    return memo.Get(access_unit, config_.max_payload_size, &Cut);
  }

 private:
  static RtpPayloads Cut(ByteSpan access_unit, std::size_t max_packet_size);
};

}  // namespace lomund::media
