/*
 * Parses an RTP packet in place: the header fields are read, and the payload is left as a view
 * between the extensions and any padding. Sizes that do not add up give false.
 */
#include "lomund/media/rtp_packet.h"

#include "rtp_header.h"

namespace lomund::media {

bool ParseRtpPacket(ByteSpan packet, RtpPacket& out) {
  if (packet.size() < kRtpHeaderSize) return false;
  const std::uint8_t b0 = packet[0];
  if ((b0 >> 6) != 2) return false;
  // The low four bits count 4-byte contributing source entries.
  std::size_t header_size = kRtpHeaderSize + (b0 & 0x0F) * 4u;
  if (packet.size() < header_size) return false;
  if (b0 & 0x10) {
    if (packet.size() < header_size + 4) return false;
    // The extension's length counts 32-bit words after its 4-byte head.
    header_size += 4 + ReadBigEndian16(packet.subspan(header_size + 2, 2)) * 4u;
    if (packet.size() < header_size) return false;
  }
  std::size_t end = packet.size();
  if (b0 & 0x20) {
    const std::uint8_t padding = packet.back();
    if (padding == 0 || padding > end - header_size) return false;
    end -= padding;
  }
  out.marker = (packet[1] & 0x80) != 0;
  out.payload_type = packet[1] & 0x7F;
  out.sequence = ReadBigEndian16(packet.subspan(2, 2));
  out.timestamp = ReadBigEndian32(packet.subspan(4, 4));
  out.ssrc = ReadBigEndian32(packet.subspan(8, 4));
  out.payload = packet.subspan(header_size, end - header_size);
  return true;
}

}  // namespace lomund::media
