#include "lomund/media/h264_rtp_depacketizer.h"

#include "lomund/media/annex_b.h"
#include "lomund/media/rtp_packet.h"
#include "rtp_header.h"

namespace lomund::media {
namespace {

constexpr std::size_t kStartCodeSize = 4;

// True when the payload opens an access unit with all it needs for decoding:
// an access unit delimiter or an SPS, alone or first in a STAP-A. A PPS or
// the first fragment of an IDR slice can follow an SPS of the same unit, so a
// unit starting there may lack its SPS.
bool OpensAccessUnit(ByteSpan payload) {
  std::uint8_t type = NalType(payload[0]);
  if (type == kNalTypeStapA && payload.size() >= 4) type = NalType(payload[3]);
  return type == kNalTypeAccessUnitDelimiter || type == kNalTypeSps;
}

}  // namespace

bool IsKeyframeNal(std::uint8_t header) {
  const std::uint8_t type = NalType(header);
  return type == kNalTypeIdr || type == kNalTypeSps || type == kNalTypePps;
}

bool H264RtpDepacketizer::Push(ByteSpan packet, H264AccessUnit& out) {
  Consume(packet);
  return TakePending(out);
}

bool H264RtpDepacketizer::TakePending(H264AccessUnit& out) {
  if (ready_count_ == 0) return false;
  H264AccessUnit& unit = ready_[ready_head_];
  // Swapping keeps both buffers' capacity in circulation.
  out.data.swap(unit.data);
  out.timestamp = unit.timestamp;
  out.keyframe = unit.keyframe;
  ready_head_ = (ready_head_ + 1) % ready_.size();
  --ready_count_;
  return true;
}

void H264RtpDepacketizer::Consume(ByteSpan packet) {
  RtpPacket rtp;
  if (!ParseRtpPacket(packet, rtp) || rtp.payload.empty()) {
    damaged_ = true;
    return;
  }
  const RtpSequenceTracker::Step step = sequence_.Update(rtp.sequence);
  if (step == RtpSequenceTracker::Step::kDrop) return;
  if (step != RtpSequenceTracker::Step::kNext) damaged_ = true;

  if (!have_timestamp_) {
    // Nothing shows whether packets of this unit came before the first one
    // received, unless the packet itself is one that opens a unit.
    if (!OpensAccessUnit(rtp.payload)) MissStart();
  } else if (rtp.timestamp != timestamp_ && unit_open_) {
    EndAccessUnit();
    // With one packet missing, it was the marker packet of the unit just
    // ended. With more, the start of this unit may be gone as well.
    if (step == RtpSequenceTracker::Step::kLostSeveral) MissStart();
  } else if (rtp.timestamp != timestamp_ && step != RtpSequenceTracker::Step::kNext) {
    MissStart();  // the previous unit had ended; what was lost may be this one's start
  }
  timestamp_ = rtp.timestamp;
  have_timestamp_ = true;
  unit_open_ = true;

  const ByteSpan payload = rtp.payload;
  const std::uint8_t type = NalType(payload[0]);
  if (type == kNalTypeFuA) {
    ReadFuA(payload);
  } else if (type == kNalTypeStapA) {
    ReadStapA(payload);
    fragment_active_ = false;
  } else if (type >= 1 && type <= 23) {
    if (Reserve(payload.size())) AppendNal(payload);
    fragment_active_ = false;
  } else {
    damaged_ = true;
  }
  if (rtp.marker) EndAccessUnit();
}

bool H264RtpDepacketizer::TakeKeyframeRequest() {
  if (!keyframe_wanted_ || keyframe_requested_) return false;
  keyframe_requested_ = true;
  return true;
}

void H264RtpDepacketizer::MissStart() {
  damaged_ = true;
  keyframe_wanted_ = true;
}

void H264RtpDepacketizer::ReadFuA(ByteSpan payload) {
  if (payload.size() < 2) {
    damaged_ = true;
    return;
  }
  const std::uint8_t fu_header = payload[1];
  if (fu_header & kFuStart) {
    fragment_.clear();
    fragment_.push_back(static_cast<std::uint8_t>((payload[0] & 0xE0) | NalType(fu_header)));
    fragment_active_ = true;
  } else if (!fragment_active_) {
    damaged_ = true;  // the start was lost
    return;
  }
  const ByteSpan piece = payload.subspan(2);
  if (!Reserve(piece.size())) return;
  fragment_.insert(fragment_.end(), piece.begin(), piece.end());
  if (fu_header & kFuEnd) {
    AppendNal(fragment_);
    fragment_.clear();
    fragment_active_ = false;
  }
}

void H264RtpDepacketizer::ReadStapA(ByteSpan payload) {
  if (payload.size() < 3) return;
  std::size_t offset = 1;
  while (offset + 2 <= payload.size()) {
    const std::size_t size = ReadBigEndian16(payload.subspan(offset, 2));
    offset += 2;
    if (size == 0 || size > payload.size() - offset) {
      damaged_ = true;
      return;
    }
    if (!Reserve(size)) return;
    AppendNal(payload.subspan(offset, size));
    offset += size;
  }
}

// False, with the unit in progress dropped, when `bytes` more (and a start
// code) would pass the cap.
bool H264RtpDepacketizer::Reserve(std::size_t bytes) {
  if (buffered_bytes() + kStartCodeSize + bytes <= kMaxUnitBytes) return true;
  damaged_ = true;
  access_unit_.clear();
  fragment_.clear();
  fragment_active_ = false;
  return false;
}

void H264RtpDepacketizer::AppendNal(ByteSpan nal) {
  if (nal.empty()) return;
  AppendAnnexBNal(access_unit_, nal);
  if (IsKeyframeNal(nal[0])) keyframe_ = true;
}

void H264RtpDepacketizer::EndAccessUnit() {
  if (fragment_active_) damaged_ = true;  // a NAL unit without its last fragment
  TakeAccessUnit();
}

void H264RtpDepacketizer::TakeAccessUnit() {
  if (!damaged_ && !access_unit_.empty()) {
    if (ready_count_ == ready_.size()) {
      // Only a caller that never drains TakePending gets here; the oldest goes.
      ready_head_ = (ready_head_ + 1) % ready_.size();
      --ready_count_;
    }
    H264AccessUnit& unit = ready_[(ready_head_ + ready_count_) % ready_.size()];
    unit.data.clear();
    unit.data.swap(access_unit_);
    unit.timestamp = timestamp_;
    unit.keyframe = keyframe_;
    ++ready_count_;
    if (keyframe_) keyframe_wanted_ = keyframe_requested_ = false;
  } else if (damaged_) {
    keyframe_wanted_ = true;
  }
  Reset();
}

void H264RtpDepacketizer::Reset() {
  access_unit_.clear();
  fragment_.clear();
  fragment_active_ = false;
  keyframe_ = false;
  damaged_ = false;
  unit_open_ = false;
}

}  // namespace lomund::media
