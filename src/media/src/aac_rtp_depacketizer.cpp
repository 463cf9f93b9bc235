/*
 * Turns RTP packets of one AAC stream into access units. A unit that fits its packet is handed out
 * at once. Otherwise fragments that share an AU-size and timestamp are appended to partial_ until
 * that many bytes are held.
 */
#include "lomund/media/aac_rtp_depacketizer.h"

#include "lomund/media/aac_rtp_format.h"
#include "lomund/media/rtp_packet.h"
#include "rtp_header.h"

namespace lomund::media {
namespace {

// The AU-headers-length of a section holding exactly one 16-bit AU header.
constexpr std::uint16_t kOneAuHeaderBits = 16;

}  // namespace

bool AacRtpDepacketizer::Push(ByteSpan packet, AacAccessUnit& out) {
  RtpPacket rtp;
  if (!ParseRtpPacket(packet, rtp) || rtp.payload.size() <= kAacAuHeaderSectionBytes) return false;
  const RtpSequenceTracker::Step step = sequence_.Update(rtp.sequence);
  if (step == RtpSequenceTracker::Step::kDrop) return false;
  // A gap may have taken a fragment of the unit in progress, so its collected bytes are thrown
  // away.
  if (step != RtpSequenceTracker::Step::kNext) Discard();

  const ByteSpan payload = rtp.payload;
  // The top 13 bits of the AU header: bytes 09 60 give 0x0960 >> 3 = 300.
  const std::uint32_t au_size = std::uint32_t{ReadBigEndian16(payload.subspan(2, 2))} >> kAacAuIndexBits;
  if (ReadBigEndian16(payload) != kOneAuHeaderBits || au_size == 0) return false;
  const ByteSpan body = payload.subspan(kAacAuHeaderSectionBytes);

  if (expected_size_ == 0 && au_size <= body.size()) {
    out.data.assign(body.begin(), body.begin() + au_size);
    out.timestamp = rtp.timestamp;
    return true;
  }
  // A different size or timestamp starts a new unit, and the bytes held for the previous one are
  // dropped unfinished.
  if (expected_size_ != au_size || partial_timestamp_ != rtp.timestamp) {
    Discard();
    expected_size_ = au_size;
    partial_timestamp_ = rtp.timestamp;
  }
  partial_.insert(partial_.end(), body.begin(), body.end());
  if (partial_.size() < expected_size_) return false;
  out.data.assign(partial_.begin(), partial_.begin() + expected_size_);
  out.timestamp = partial_timestamp_;
  Discard();
  return true;
}

void AacRtpDepacketizer::Discard() {
  partial_.clear();
  expected_size_ = 0;
}

}  // namespace lomund::media
