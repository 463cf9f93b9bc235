/*
 * Splits an RTCP compound into its packets for the handlers, and extracts from a sender report the
 * value that report blocks echo as LSR.
 */
#include "rtcp_walker.h"

#include "lomund/big_endian.h"

namespace lomund::rtc {

// Takes the low 16 bits of the seconds and the high 16 bits of the fraction from bytes 4 to 11, so
// the body must hold 12 bytes. Seconds 0x00012345 and fraction 0x80000000 give 0x23458000.
std::uint32_t SenderReportMiddle(std::span<const std::uint8_t> body) {
  const std::uint32_t seconds = ReadBigEndian32(body.subspan(4, 4));
  const std::uint32_t fraction = ReadBigEndian32(body.subspan(8, 4));
  return (seconds << 16) | (fraction >> 16);
}

void ForEachRtcpPacket(std::span<const std::uint8_t> compound,
                       const std::function<void(const RtcpPacket&)>& visit) {
  constexpr std::size_t kHeader = 4;
  while (compound.size() >= kHeader) {
    const std::uint8_t first = compound[0];
    if ((first >> 6) != 2) return;
    // The length field counts 32-bit words minus one: a value of 1 means 8 bytes.
    const std::size_t size = (std::size_t{ReadBigEndian16(compound.subspan(2, 2))} + 1) * 4;
    if (size > compound.size()) return;
    std::span<const std::uint8_t> body = compound.subspan(kHeader, size - kHeader);
    if ((first & 0x20) != 0) {
      // With the padding bit set, the last byte gives the number of padding bytes, itself
      // included; 0 or more than the body stops the walk.
      const std::size_t padding = body.empty() ? 0 : body.back();
      if (padding == 0 || padding > body.size()) return;
      body = body.first(body.size() - padding);
    }
    visit(RtcpPacket{static_cast<std::uint8_t>(first & 0x1F), compound[1], body});
    compound = compound.subspan(size);
  }
}

}  // namespace lomund::rtc
