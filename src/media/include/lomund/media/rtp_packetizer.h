#pragma once
// What every packetizer does with the cutter of its payload format: a unit's
// payloads cut once and shared by all of its receivers, each stamping them.

#include <cstdint>

#include "lomund/media/bytes.h"
#include "lomund/media/rtp_packetizer_config.h"
#include "lomund/media/rtp_payloads.h"
#include "lomund/media/rtp_stamper.h"

namespace lomund::media {

// Not thread-safe: one owner at a time. Copyable and movable as a value.
class RtpPacketizer : public RtpStamper {
 public:
  // The payloads of an access unit at this packetizer's packet size, cut once
  // into the unit's memo and shared with every other receiver of the unit.
  // Stamp them with AppendPacket.
  const RtpPayloads& Payloads(const RtpPayloadMemo& memo, ByteSpan access_unit) const {
    return memo.Get(access_unit, config_.max_payload_size, cut_);
  }

 protected:
  RtpPacketizer(RtpPacketizerConfig config, RtpPayloadCutter cut) : RtpStamper(config), cut_(cut) {}

 private:
  RtpPayloadCutter cut_;
};

}  // namespace lomund::media
