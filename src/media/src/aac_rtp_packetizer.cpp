#include "lomund/media/aac_rtp_packetizer.h"

#include <algorithm>

#include "lomund/error.h"
#include "rtp_header.h"

namespace lomund::media {
namespace {

constexpr std::uint16_t kAuHeadersLengthBits = 16;
constexpr int kAuSizeBits = 13;

}  // namespace

AacRtpPacketizer::AacRtpPacketizer(AacRtpPacketizerConfig config) : config_(config) {
  LOMUND_CHECK(config_.max_payload_size > kRtpHeaderBytes + kAuHeaderSectionBytes,
               "max_payload_size {} leaves no room for an AAC payload", config_.max_payload_size);
  static_assert(kRtpHeaderBytes == kRtpFixedHeaderSize);
  sequence_ = ResolveRandomFields(config_.ssrc, config_.initial_sequence);
}

void AacRtpPacketizer::Packetize(ByteSpan access_unit, std::uint32_t timestamp, std::vector<Bytes>& packets) {
  if (access_unit.empty()) return;
  LOMUND_CHECK(access_unit.size() <= kMaxAuSize, "AAC access unit of {} bytes does not fit a {}-bit size field",
               access_unit.size(), kAuSizeBits);
  const RtpStreamState stream{config_.payload_type, config_.ssrc, sequence_};
  const std::size_t chunk = config_.max_payload_size - kRtpHeaderBytes - kAuHeaderSectionBytes;
  const auto au_header = static_cast<std::uint16_t>(access_unit.size() << 3);  // AU-Index 0
  for (std::size_t offset = 0; offset < access_unit.size();) {
    const std::size_t piece = std::min(chunk, access_unit.size() - offset);
    const bool last = offset + piece == access_unit.size();
    Bytes& packet = packets.emplace_back();
    packet.reserve(kRtpHeaderBytes + kAuHeaderSectionBytes + piece);
    WriteRtpHeader(stream, packet, timestamp, last);
    packet.resize(kRtpHeaderBytes + kAuHeaderSectionBytes);
    PutBigEndian16(packet.data() + kRtpHeaderBytes, kAuHeadersLengthBits);
    PutBigEndian16(packet.data() + kRtpHeaderBytes + 2, au_header);
    packet.insert(packet.end(), access_unit.begin() + static_cast<std::ptrdiff_t>(offset),
                  access_unit.begin() + static_cast<std::ptrdiff_t>(offset + piece));
    offset += piece;
  }
}

}  // namespace lomund::media
