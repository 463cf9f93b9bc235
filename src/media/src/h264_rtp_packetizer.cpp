#include "lomund/media/h264_rtp_packetizer.h"

#include <algorithm>

#include "lomund/error.h"
#include "lomund/media/annex_b.h"
#include "rtp_header.h"

namespace lomund::media {
namespace {

constexpr std::uint8_t kNalTypeFuA = 28;
constexpr std::size_t kFuAOverhead = 2;  // FU indicator and FU header
constexpr std::uint8_t kFuStart = 0x80;
constexpr std::uint8_t kFuEnd = 0x40;

}  // namespace

H264RtpPacketizer::H264RtpPacketizer(RtpPacketizerConfig config) : config_(config) {
  LOMUND_CHECK(config_.max_payload_size > kRtpHeaderSize + 2,
               "max_payload_size {} is too small to carry an FU-A fragment", config_.max_payload_size);
  static_assert(kRtpHeaderSize == kRtpFixedHeaderSize);
  sequence_ = ResolveRandomFields(config_.ssrc, config_.initial_sequence);
}

void H264RtpPacketizer::Packetize(ByteSpan access_unit, std::uint32_t timestamp, std::vector<Bytes>& packets) {
  const std::vector<ByteSpan> nals = SplitAnnexB(access_unit);
  const RtpStreamState stream{config_.payload_type, config_.ssrc, sequence_};
  const std::size_t single_limit = config_.max_payload_size - kRtpHeaderSize;
  const std::size_t piece_limit = single_limit - kFuAOverhead;
  for (std::size_t n = 0; n < nals.size(); ++n) {
    const ByteSpan nal = nals[n];
    const bool last_nal = n + 1 == nals.size();
    if (nal.size() <= single_limit) {
      Bytes& packet = packets.emplace_back();
      packet.reserve(kRtpHeaderSize + nal.size());
      WriteRtpHeader(stream, packet, timestamp, last_nal);
      packet.insert(packet.end(), nal.begin(), nal.end());
      continue;
    }
    const std::uint8_t header = nal[0];
    const std::uint8_t indicator = static_cast<std::uint8_t>((header & 0xE0) | kNalTypeFuA);
    for (std::size_t offset = 1; offset < nal.size();) {
      const std::size_t piece = std::min(piece_limit, nal.size() - offset);
      const bool first = offset == 1;
      const bool last = offset + piece == nal.size();
      Bytes& packet = packets.emplace_back();
      packet.reserve(kRtpHeaderSize + kFuAOverhead + piece);
      WriteRtpHeader(stream, packet, timestamp, last && last_nal);
      packet.push_back(indicator);
      packet.push_back(static_cast<std::uint8_t>(NalType(header) | (first ? kFuStart : 0) | (last ? kFuEnd : 0)));
      packet.insert(packet.end(), nal.begin() + static_cast<std::ptrdiff_t>(offset),
                    nal.begin() + static_cast<std::ptrdiff_t>(offset + piece));
      offset += piece;
    }
  }
}

}  // namespace lomund::media
