#include "pli_packet.h"

#include "rtcp_walker.h"

namespace lomund::rtc {
namespace {

void WriteBigEndian32(std::uint8_t* out, std::uint32_t value) {
  out[0] = static_cast<std::uint8_t>(value >> 24);
  out[1] = static_cast<std::uint8_t>(value >> 16);
  out[2] = static_cast<std::uint8_t>(value >> 8);
  out[3] = static_cast<std::uint8_t>(value);
}

}  // namespace

std::array<std::uint8_t, 12> MakePliPacket(std::uint32_t senderSsrc, std::uint32_t mediaSsrc) {
  std::array<std::uint8_t, 12> packet{0x80 | kRtcpFeedbackPli, kRtcpPayloadFeedback, 0, 2};
  WriteBigEndian32(&packet[4], senderSsrc);
  WriteBigEndian32(&packet[8], mediaSsrc);
  return packet;
}

}  // namespace lomund::rtc
