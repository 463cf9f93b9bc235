/*
 * Classifies one datagram by its first two bytes into DTLS, RTP, RTCP or Other.
 */
#include "packet_kind.h"

namespace lomund::rtc {

PacketKind ClassifyPacket(std::span<const std::uint8_t> datagram) {
  if (datagram.empty()) return PacketKind::Other;
  const std::uint8_t first = datagram[0];
  if (first >= 20 && first <= 63) return PacketKind::Dtls;
  if (first < 128 || first > 191 || datagram.size() < 2) return PacketKind::Other;
  const std::uint8_t second = datagram[1];
  // Example: bytes 128 then 200 give Rtcp; bytes 128 then 96 give Rtp.
  return second >= 192 && second <= 223 ? PacketKind::Rtcp : PacketKind::Rtp;
}

}  // namespace lomund::rtc
