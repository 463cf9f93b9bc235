#include "inbound_track.h"

#include <algorithm>

#include "lomund/big_endian.h"
#include "lomund/h264_nal.h"
#include "lomund/rtcp.h"
#include "packet_kind.h"
#include "rtc_log.h"

namespace lomund::rtc {
namespace {


// The payload of an RTP packet, past its CSRCs and header extension; empty
// when the header does not fit.
std::span<const std::uint8_t> RtpPayload(std::span<const std::uint8_t> packet) {
  std::size_t at = kRtpHeaderSize + 4 * std::size_t{packet[0] & 0x0Fu};
  if ((packet[0] & 0x10) != 0) {
    if (packet.size() < at + 4) return {};
    at += 4 + 4 * std::size_t{ReadBigEndian16(packet.subspan(at + 2, 2))};
  }
  return at < packet.size() ? packet.subspan(at) : std::span<const std::uint8_t>{};
}

// The first packet of an H.264 keyframe: an SPS or IDR slice, alone, first
// in a STAP-A, or the first fragment of an IDR slice.
bool StartsKeyframe(std::span<const std::uint8_t> packet) {
  const std::span<const std::uint8_t> payload = RtpPayload(packet);
  if (payload.empty()) return false;
  std::uint8_t type = NalType(payload[0]);
  if (type == kNalTypeStapA) {
    if (payload.size() < 4) return false;
    type = NalType(payload[3]);
  } else if (type == kNalTypeFuA) {
    if (payload.size() < 2 || (payload[1] & kFuStart) == 0) return false;
    type = NalType(payload[1]);
  }
  return type == kNalTypeIdr || type == kNalTypeSps;
}

}  // namespace

InboundTrack::InboundTrack(bool video, std::uint32_t clockRate) : video_(video), statistics_(clockRate) {}

std::int64_t InboundTrack::Extend(std::uint16_t sequence) const {
  return highest_ + static_cast<std::int16_t>(static_cast<std::uint16_t>(sequence - static_cast<std::uint16_t>(highest_)));
}

void InboundTrack::Receive(Packet packet, Clock::time_point now, const Sink& sink) {
  if (packet.size() < kRtpHeaderSize) return;
  const std::uint16_t number = ReadBigEndian16(packet.subspan(2, 2));
  if (!started_) {
    started_ = true;
    source_ = ReadBigEndian32(packet.subspan(8, 4));
    highest_ = std::int64_t{number} - 1;
    next_ = number;
    next_report_ = now + kReportInterval;
  }
  const std::int64_t sequence = Extend(number);
  if (sequence > highest_ + kMaxJump || sequence < highest_ - kMaxJump) {
    if (restart_at_ != number) {
      restart_at_ = static_cast<std::uint16_t>(number + 1);
      return;
    }
    Restart(sequence, now, sink);
  }
  restart_at_.reset();
  if (sequence < next_) return;  // handed on or given up already

  const std::uint32_t timestamp = ReadBigEndian32(packet.subspan(4, 4));
  bool resent = false;
  if (sequence > highest_) {
    if (newest_timestamp_ && *newest_timestamp_ != timestamp) earlier_picture_end_ = highest_;
    newest_timestamp_ = timestamp;
    // Everything held stays within the buffer's reach.
    const std::int64_t reach = sequence - static_cast<std::int64_t>(ReorderBuffer::kCapacity) + 1;
    if (reach > next_) {
      CountGivenUp(nack_.GiveUpBefore(reach), now);
      HandOnTo(reach, sink);
    }
    CountGivenUp(nack_.AddMissing(std::max(highest_ + 1, next_), sequence, now), now);
    highest_ = sequence;
  } else {
    const NackList::Arrival arrival = nack_.Arrived(sequence, now);
    if (!arrival.was_missing) return;  // held already
    resent = true;
    if (arrival.round_trip) NoteRoundTrip(*arrival.round_trip);
  }
  statistics_.NotePacket(highest_, timestamp, now, resent);
  // Pictures before the newest, once it is a keyframe, are no longer needed.
  // A keyframe comes in several slices, each opening like the first, and
  // what is missing just before the newest picture's first packet that came
  // may be its own start: only what lies before a packet of an earlier
  // picture is surely of an earlier picture.
  if (video_ && earlier_picture_end_ && timestamp == newest_timestamp_ && StartsKeyframe(packet)) {
    CountGivenUp(nack_.GiveUpBefore(*earlier_picture_end_), now);
  }

  if (sequence == next_) {
    sink.deliver(packet);
    next_ = sequence + 1;
  } else {
    held_.Hold(sequence, packet);
  }
  HandOnReady(sink);
}

void InboundTrack::Restart(std::int64_t sequence, Clock::time_point now, const Sink& sink) {
  CountGivenUp(nack_.GiveUpBefore(highest_ + 1), now);
  HandOnTo(highest_ + 1, sink);
  highest_ = sequence - 1;
  next_ = sequence;
  newest_timestamp_.reset();
  earlier_picture_end_.reset();
}

void InboundTrack::HandOnTo(std::int64_t end, const Sink& sink) {
  if (end <= next_) return;
  held_.Release(next_, end, sink.deliver);
  next_ = end;
}

void InboundTrack::HandOnReady(const Sink& sink) {
  HandOnTo(nack_.oldest().value_or(highest_ + 1), sink);
}

void InboundTrack::OnRtcp(Packet compound, Clock::time_point now) {
  // The first sender report is answered at once: until the sender has a
  // round trip, it resends a packet only once per its default interval.
  if (started_ && statistics_.NoteRtcp(compound, source_, now) && !answered_sender_) {
    answered_sender_ = true;
    next_report_ = now;
  }
}

void InboundTrack::Poll(Clock::time_point now, const Sink& sink) {
  if (!started_) return;
  CountGivenUp(nack_.Expire(now, RetryInterval()), now);
  HandOnReady(sink);
  const std::vector<std::uint16_t> due = nack_.TakeDue(now, RetryInterval());
  if (!due.empty()) sink.send_rtcp(MakeNackPacket(kReceiverSsrc, source_, due));
  if (next_report_ && now >= *next_report_) {
    next_report_ = now + kReportInterval;
    sink.send_rtcp(statistics_.MakeReport(kReceiverSsrc, source_, now));
  }
}

void InboundTrack::NoteRoundTrip(Clock::duration sample) {
  Clock::duration estimate = sample;
  if (measured_) estimate = (round_trip() * 7 + sample) / 8;
  measured_ = true;
  estimate = std::clamp<Clock::duration>(estimate, kMinRoundTrip, kMaxRoundTrip);
  round_trip_.store(estimate.count(), std::memory_order_relaxed);
}

void InboundTrack::CountGivenUp(std::size_t count, Clock::time_point now) {
  given_up_unlogged_ += count;
  if (given_up_unlogged_ == 0 || (last_log_ && now - *last_log_ < kLogInterval)) return;
  last_log_ = now;
  RtcDebug("gave up on {} lost packets from {:08x}", given_up_unlogged_, source_);
  given_up_unlogged_ = 0;
}

}  // namespace lomund::rtc
