/*
 * Builds an RTCP generic NACK: a 12-byte header with both SSRCs, then one 4-byte entry per run, a
 * first sequence number and a bitmask of the next 16.
 */
#include "nack_packet.h"

#include "lomund/big_endian.h"
#include "rtcp_walker.h"

namespace lomund::rtc {

std::vector<std::uint8_t> MakeNackPacket(std::uint32_t senderSsrc, std::uint32_t mediaSsrc,
                                         std::span<const std::uint16_t> sequences) {
  std::vector<std::uint8_t> packet(12);
  packet[0] = 0x80 | kRtcpFeedbackNack;
  packet[1] = kRtcpTransportFeedback;
  WriteBigEndian32(std::span(packet).subspan(4, 4), senderSsrc);
  WriteBigEndian32(std::span(packet).subspan(8, 4), mediaSsrc);
  std::size_t at = 0;
  while (at < sequences.size()) {
    const std::uint16_t pid = sequences[at++];
    std::uint16_t blp = 0;
    for (; at < sequences.size(); ++at) {
      // Example: 10, 11, 13 give pid 10 and blp 0x0005; 30 is 20 on and starts a new entry. A
      // duplicate or lower number also starts one.
      const auto offset = static_cast<std::uint16_t>(sequences[at] - pid);
      if (offset == 0 || offset > 16) break;
      blp |= static_cast<std::uint16_t>(1u << (offset - 1));
    }
    const std::size_t fci = packet.size();
    packet.resize(fci + 4);
    WriteBigEndian16(std::span(packet).subspan(fci, 2), pid);
    WriteBigEndian16(std::span(packet).subspan(fci + 2, 2), blp);
  }
  // The length field counts 32-bit words minus one.
  WriteBigEndian16(std::span(packet).subspan(2, 2), static_cast<std::uint16_t>(packet.size() / 4 - 1));
  return packet;
}

}  // namespace lomund::rtc
