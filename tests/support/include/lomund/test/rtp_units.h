#pragma once
// An access unit's RTP packets made the way the senders make them: the unit
// cut into its payloads once, then each payload stamped by the packetizer.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lomund/media/bytes.h"
#include "lomund/media/rtp_payloads.h"
#include "lomund/rtp_wire.h"

namespace lomund::test {

// Appends the packets of `unit` to `packets` (not cleared), each at its final
// size. Throws as the packetizer's Payloads does, then appending nothing.
template <typename Packetizer>
void Packetize(Packetizer& packetizer, media::ByteSpan unit, std::uint32_t timestamp,
               std::vector<media::Bytes>& packets) {
  const media::RtpPayloadMemo memo;
  const media::RtpPayloads& payloads = packetizer.Payloads(memo, unit);
  for (std::size_t n = 0; n < payloads.size(); ++n) {
    media::Bytes& packet = packets.emplace_back();
    packet.reserve(kRtpHeaderSize + payloads[n].size());
    packetizer.AppendPacket(payloads, n, timestamp, packet);
  }
}

}  // namespace lomund::test
