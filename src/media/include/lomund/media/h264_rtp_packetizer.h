#pragma once
// H.264 access units to RTP packets (RFC 6184, packetization mode 1: single
// NAL unit packets and FU-A fragments).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lomund/media/bytes.h"
#include "lomund/media/rtp_packetizer_config.h"
#include "lomund/media/rtp_packetizer.h"
#include "lomund/rtp_wire.h"

namespace lomund::media {

// One receiver's H.264 stream of Annex B access units, timestamps at 90 kHz.
// Not thread-safe: one owner at a time. Copyable and movable as a value.
class H264RtpPacketizer : public RtpPacketizer {
 public:
  // Throws lomund::Error when max_payload_size (which must be more than 14)
  // cannot carry an FU-A fragment.
  explicit H264RtpPacketizer(RtpPacketizerConfig config);

 private:
  static RtpPayloads Cut(ByteSpan access_unit, std::size_t max_packet_size);
};

}  // namespace lomund::media
