/*
 * Splits an Annex B access unit into H.264 RTP payloads. A NAL unit that fits the room left after
 * the RTP header goes whole as one payload. A larger one is cut into FU-A fragments, each led by
 * an FU indicator and FU header in place of the unit's first byte. All payloads gather in one
 * RtpPayloads.
 */
#include "lomund/media/h264_rtp_packetizer.h"

#include <algorithm>

#include "lomund/error.h"
#include "lomund/media/annex_b.h"
#include "rtp_header.h"

namespace lomund::media {
namespace {

constexpr std::size_t kFuAOverhead = 2;  // FU indicator and FU header

}  // namespace

H264RtpPacketizer::H264RtpPacketizer(RtpPacketizerConfig config) : RtpStamper(config) {
  // With max_packet_size at this configured size, Cut's piece_limit is at least 1 byte, so each
  // fragment loop advances.
  LOMUND_CHECK(config_.max_payload_size > kRtpHeaderSize + 2,
               "max_payload_size {} is too small to carry an FU-A fragment", config_.max_payload_size);
}

RtpPayloads H264RtpPacketizer::Cut(ByteSpan access_unit, std::size_t max_packet_size) {
  const std::vector<ByteSpan> nals = SplitAnnexB(access_unit);
  const std::size_t single_limit = max_packet_size - kRtpHeaderSize;
  const std::size_t piece_limit = single_limit - kFuAOverhead;
  RtpPayloads payloads;
  // At most one payload per NAL unit and per piece, each with at most an FU
  // indicator and header beyond the unit's bytes.
  const std::size_t most_payloads = access_unit.size() / piece_limit + nals.size();
  payloads.bytes.reserve(access_unit.size() + kFuAOverhead * most_payloads);
  payloads.ends.reserve(most_payloads);
  for (const ByteSpan nal : nals) {
    if (nal.size() <= single_limit) {
      payloads.Add({nal});
      continue;
    }
    const std::uint8_t header = nal[0];
    const std::uint8_t indicator = static_cast<std::uint8_t>((header & 0xE0) | kNalTypeFuA);
    // Offset starts at 1 because the NAL header byte is not sent. Its top three bits ride in the
    // indicator and its type in the FU header.
    for (std::size_t offset = 1; offset < nal.size();) {
      // With a max_packet_size of 1200 (piece_limit 1186), a 2500-byte NAL gives pieces of 1186,
      // 1186 and 127 bytes; the first is flagged start and the last end.
      const std::size_t piece = std::min(piece_limit, nal.size() - offset);
      const bool first = offset == 1;
      const bool last = offset + piece == nal.size();
      const std::uint8_t fu[2] = {
          indicator, static_cast<std::uint8_t>(NalType(header) | (first ? kFuStart : 0) | (last ? kFuEnd : 0))};
      payloads.Add({fu, nal.subspan(offset, piece)});
      offset += piece;
    }
  }
  return payloads;
}

}  // namespace lomund::media
