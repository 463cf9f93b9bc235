#pragma once
// H.264 access units to RTP packets (RFC 6184, packetization mode 1: single
// NAL unit packets and FU-A fragments).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lomund/media/bytes.h"
#include "lomund/media/rtp_packetizer_config.h"
#include "lomund/media/rtp_payloads.h"
#include "lomund/media/rtp_stamper.h"
#include "lomund/rtp_wire.h"

namespace lomund::media {

// One receiver's H.264 stream. Not thread-safe: one owner at a time. Copyable
// and movable as a value.
class H264RtpPacketizer : public RtpStamper {
 public:
  // Throws lomund::Error when max_payload_size (which must be more than 14)
  // cannot carry an FU-A fragment.
  explicit H264RtpPacketizer(RtpPacketizerConfig config);

  // The payloads of one Annex B access unit at this packetizer's packet size,
  // cut once into the unit's memo and shared with every other receiver of the
  // unit. Stamp them with AppendPacket: every packet carries the unit's
  // timestamp (90 kHz); the last one has the marker.
  const RtpPayloads& Payloads(const RtpPayloadMemo& memo, ByteSpan access_unit) const {
    return memo.Get(access_unit, config_.max_payload_size, &Cut);
  }

 private:
  static RtpPayloads Cut(ByteSpan access_unit, std::size_t max_packet_size);
};

}  // namespace lomund::media
