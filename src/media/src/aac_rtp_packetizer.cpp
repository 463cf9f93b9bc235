/*
 * Cuts one raw AAC access unit into RTP payloads. Each payload is the same four-byte AU header
 * section, carrying the whole unit's size, followed by the next piece of the unit.
 */
#include "lomund/media/aac_rtp_packetizer.h"

#include <algorithm>

#include "lomund/error.h"
#include "rtp_header.h"

namespace lomund::media {
namespace {

constexpr std::uint16_t kAuHeadersLengthBits = 16;
constexpr int kAuSizeBits = 13;

}  // namespace

AacRtpPacketizer::AacRtpPacketizer(AacRtpPacketizerConfig config) : RtpStamper(config) {
  // Guarantees at least one byte of access unit per packet after the RTP header and AU header
  // section.
  LOMUND_CHECK(config_.max_payload_size > kRtpHeaderSize + kAuHeaderSectionBytes,
               "max_payload_size {} leaves no room for an AAC payload", config_.max_payload_size);
}

RtpPayloads AacRtpPacketizer::Cut(ByteSpan access_unit, std::size_t max_packet_size) {
  RtpPayloads payloads;
  if (access_unit.empty()) return payloads;
  LOMUND_CHECK(access_unit.size() <= kMaxAuSize, "AAC access unit of {} bytes does not fit a {}-bit size field",
               access_unit.size(), kAuSizeBits);
  // With 1200-byte packets, chunk is 1200 - 12 - 4 = 1184, so a 3000-byte unit becomes pieces of
  // 1184, 1184 and 632 bytes.
  const std::size_t chunk = max_packet_size - kRtpHeaderSize - kAuHeaderSectionBytes;
  std::uint8_t au_header_section[kAuHeaderSectionBytes];
  WriteBigEndian16({au_header_section, 2}, kAuHeadersLengthBits);
  // The size goes in the top 13 bits and AU-Index 0 in the low 3. The check above keeps 8191 << 3
  // within 16 bits.
  WriteBigEndian16({au_header_section + 2, 2}, static_cast<std::uint16_t>(access_unit.size() << 3));  // AU-Index 0
  // An upper bound on the payload count, so each buffer is reserved once.
  const std::size_t most_payloads = access_unit.size() / chunk + 1;
  payloads.bytes.reserve(access_unit.size() + kAuHeaderSectionBytes * most_payloads);
  payloads.ends.reserve(most_payloads);
  for (std::size_t offset = 0; offset < access_unit.size();) {
    const std::size_t piece = std::min(chunk, access_unit.size() - offset);
    payloads.Add({au_header_section, access_unit.subspan(offset, piece)});
    offset += piece;
  }
  return payloads;
}

}  // namespace lomund::media
