/*
 * Reads and writes RTCP packets. ForEachRtcpPacket walks a compound buffer one header at a time
 * and passes each packet's count field, type and body, with padding removed, to a callback. It
 * stops silently at the first malformed packet. The builders emit generic NACK, PLI and BYE
 * packets with version 2 headers, with the length field given in 32-bit words minus one.
 */
#include "lomund/rtcp.h"

#include "lomund/big_endian.h"

namespace lomund {
namespace {

constexpr std::size_t kHeaderSize = 4;
constexpr std::uint8_t kVersion = 2;
constexpr std::uint8_t kPaddingBit = 0x20;

// The first byte of a packet: version 2, no padding, the count.
constexpr std::uint8_t FirstByte(std::uint8_t count) {
  return static_cast<std::uint8_t>(kVersion << 6 | count);
}

}  // namespace

void ForEachRtcpPacket(std::span<const std::uint8_t> compound,
                       const std::function<void(const RtcpPacket&)>& visit) {
  while (compound.size() >= kHeaderSize) {
    const std::uint8_t first = compound[0];
    if ((first >> 6) != kVersion) return;
    // The length field counts 32-bit words minus one, so a field of 6 means 28 bytes, including
    // the 4-byte header.
    const std::size_t size = (std::size_t{ReadBigEndian16(compound.subspan(2, 2))} + 1) * 4;
    if (size > compound.size()) return;
    std::span<const std::uint8_t> body = compound.subspan(kHeaderSize, size - kHeaderSize);
    if ((first & kPaddingBit) != 0) {
      const std::size_t padding = body.empty() ? 0 : body.back();
      // The last body byte gives the padding count. A count of zero, or one larger than the body,
      // makes the rest of the buffer unreadable, so the walk ends there.
      if (padding == 0 || padding > body.size()) return;
      body = body.first(body.size() - padding);
    }
    // The low five bits are the count or feedback format, and byte 1 is the packet type.
    visit(RtcpPacket{static_cast<std::uint8_t>(first & 0x1F), compound[1], body});
    compound = compound.subspan(size);
  }
}

std::uint32_t SenderReportMiddle(std::span<const std::uint8_t> body) {
  // Offsets are into the body, after the header: 0 is the SSRC, and 4 and 8 are the NTP seconds
  // and fraction. The body must hold at least 12 bytes.
  const std::uint32_t seconds = ReadBigEndian32(body.subspan(4, 4));
  const std::uint32_t fraction = ReadBigEndian32(body.subspan(8, 4));
  // Takes the middle 32 bits of the 64-bit NTP time: the low 16 bits of the seconds followed by
  // the high 16 bits of the fraction.
  return (seconds << 16) | (fraction >> 16);
}

std::vector<std::uint8_t> MakeNackPacket(std::uint32_t sender_ssrc, std::uint32_t media_ssrc,
                                         std::span<const std::uint16_t> sequences) {
  std::vector<std::uint8_t> packet(12);
  packet[0] = FirstByte(kRtcpFeedbackNack);
  packet[1] = kRtcpTransportFeedback;
  WriteBigEndian32(std::span(packet).subspan(4, 4), sender_ssrc);
  WriteBigEndian32(std::span(packet).subspan(8, 4), media_ssrc);
  // Each FCI entry names one lost sequence, pid, plus a blp mask of up to 16 following ones. For
  // example, 100, 101 and 103 give pid 100 with blp 0x0005. A sequence that is not 1 to 16 above
  // pid, including a repeat, starts a new entry, so sorted input packs best. The uint16
  // subtraction lets 65535 followed by 0 count as offset 1.
  std::size_t at = 0;
  while (at < sequences.size()) {
    const std::uint16_t pid = sequences[at++];
    std::uint16_t blp = 0;
    for (; at < sequences.size(); ++at) {
      const auto offset = static_cast<std::uint16_t>(sequences[at] - pid);
      if (offset == 0 || offset > 16) break;
      blp |= static_cast<std::uint16_t>(1u << (offset - 1));
    }
    const std::size_t fci = packet.size();
    packet.resize(fci + 4);
    WriteBigEndian16(std::span(packet).subspan(fci, 2), pid);
    WriteBigEndian16(std::span(packet).subspan(fci + 2, 2), blp);
  }
  // The length is in words minus one. The header and SSRCs take 12 bytes and each entry 4, so one
  // entry gives 16/4-1 = 3.
  WriteBigEndian16(std::span(packet).subspan(2, 2), static_cast<std::uint16_t>(packet.size() / 4 - 1));
  return packet;
}

std::array<std::uint8_t, 12> MakePliPacket(std::uint32_t sender_ssrc, std::uint32_t media_ssrc) {
  // The length is 2 because a PLI carries only its two SSRCs, 12 bytes in all.
  std::array<std::uint8_t, 12> packet{FirstByte(kRtcpFeedbackPli), kRtcpPayloadFeedback, 0, 2};
  WriteBigEndian32(std::span(packet).subspan(4, 4), sender_ssrc);
  WriteBigEndian32(std::span(packet).subspan(8, 4), media_ssrc);
  return packet;
}

// Appends a BYE with a source count of 1 and a length of 1, which is 8 bytes, onto an existing
// compound.
void AppendBye(std::vector<std::uint8_t>& out, std::uint32_t ssrc) {
  out.push_back(FirstByte(1));
  out.push_back(kRtcpBye);
  AppendBigEndian16(out, 1);
  AppendBigEndian32(out, ssrc);
}

}  // namespace lomund
