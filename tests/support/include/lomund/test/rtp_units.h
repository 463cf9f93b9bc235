#pragma once
// An access unit's RTP packets made the way the senders make them: the unit
// cut into its payloads once, then each payload stamped by the packetizer.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lomund/media/bytes.h"
#include "lomund/media/rtp_payloads.h"

namespace lomund::test {

// Appends the packets of `unit` to `packets` (not cleared). Throws as the
// packetizer's Payloads does, then appending nothing.
template <typename Packetizer>
void Packetize(Packetizer& packetizer, media::ByteSpan unit, std::uint32_t timestamp,
               std::vector<media::Bytes>& packets) {
  const media::RtpPayloadMemo memo;
  const media::RtpPayloads& payloads = packetizer.Payloads(memo, unit);
  for (std::size_t n = 0; n < payloads.size(); ++n) packetizer.AppendPacket(payloads, n, timestamp, packets.emplace_back());
}

}  // namespace lomund::test
