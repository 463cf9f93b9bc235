#pragma once
// Raw AAC access units to RTP packets (aac_rtp_format.h): one access unit
// per packet, fragmented when it does not fit.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lomund/media/aac_rtp_format.h"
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
  static constexpr std::size_t kAuHeaderSectionBytes = kAacAuHeaderSectionBytes;
  static constexpr std::size_t kMaxAuSize = kAacMaxAuSize;

  // Throws lomund::Error when max_payload_size (which must be more than 16)
  // leaves no room for a payload.
  explicit AacRtpPacketizer(AacRtpPacketizerConfig config);

  // Appends the packets of one raw access unit to `packets` (not cleared).
  // Every packet carries `timestamp` (sample-rate units); the one ending the
  // access unit has the marker. An empty unit gives nothing; one larger than
  // kMaxAuSize throws lomund::Error and changes nothing.
  void Packetize(ByteSpan access_unit, std::uint32_t timestamp, std::vector<Bytes>& packets);

  // The payloads of an access unit at this packetizer's packet size, cut once
  // into the unit's memo and shared with every other receiver of the unit.
  // Stamp them with AppendPacket. Throws as Packetize does.
  const RtpPayloads& Payloads(const RtpPayloadMemo& memo, ByteSpan access_unit) const {
    return memo.Get(access_unit, config_.max_payload_size, &Cut);
  }

 private:
  static RtpPayloads Cut(ByteSpan access_unit, std::size_t max_packet_size);
};

}  // namespace lomund::media
