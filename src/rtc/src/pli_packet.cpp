/*
 * Builds a 12-byte picture-loss indication: the fixed feedback header, whose length field 2 means
 * three words minus one, then the sender and media SSRCs in big-endian order.
 */
#include "pli_packet.h"

#include "lomund/big_endian.h"
#include "rtcp_walker.h"

namespace lomund::rtc {

std::array<std::uint8_t, 12> MakePliPacket(std::uint32_t senderSsrc, std::uint32_t mediaSsrc) {
  std::array<std::uint8_t, 12> packet{0x80 | kRtcpFeedbackPli, kRtcpPayloadFeedback, 0, 2};
  WriteBigEndian32(std::span(packet).subspan(4, 4), senderSsrc);
  WriteBigEndian32(std::span(packet).subspan(8, 4), mediaSsrc);
  return packet;
}

}  // namespace lomund::rtc
