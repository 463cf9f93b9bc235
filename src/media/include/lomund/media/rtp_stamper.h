#pragma once
// One receiver's RTP stream: its payload type, SSRC and running sequence
// number, put in front of payloads that receivers share (RtpPayloads).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lomund/media/bytes.h"
#include "lomund/media/rtp_packetizer_config.h"
#include "lomund/media/rtp_payloads.h"

namespace lomund::media {

// Not thread-safe: one owner at a time. Copyable and movable as a value.
class RtpStamper {
 public:
  // A zero SSRC or first sequence number is replaced by a random one.
  explicit RtpStamper(RtpPacketizerConfig config);

  // Appends to `out` the RTP packet of payload `index`: the 12-byte fixed
  // header (marker on the unit's last payload) and the payload. Advances the
  // sequence number.
  void AppendPacket(const RtpPayloads& payloads, std::size_t index, std::uint32_t timestamp, Bytes& out);
  // As AppendPacket without the payload: for a sender that writes the
  // payload from where it lies.
  void AppendHeader(const RtpPayloads& payloads, std::size_t index, std::uint32_t timestamp, Bytes& out);

  // The configuration with the SSRC resolved.
  const RtpPacketizerConfig& config() const { return config_; }
  // The sequence number of the next packet.
  std::uint16_t sequence() const { return sequence_; }

 protected:
  RtpPacketizerConfig config_;
  std::uint16_t sequence_;
};

}  // namespace lomund::media
