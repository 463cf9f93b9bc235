/*
 * Estimates the round-trip time from the sender reports we send and the report blocks peers
 * return. NoteSent records each sent report's SSRC, middle NTP bits and send time in a small ring.
 * NoteReceived matches a block's source and LSR against that ring and subtracts the peer's DLSR
 * from the elapsed time. The ring and the latest estimate are read and written only under one
 * mutex.
 */
#include "lomund/rtc/round_trip_estimator.h"

#include "lomund/big_endian.h"
#include "lomund/rtcp.h"

namespace lomund::rtc {
namespace {

constexpr std::size_t kSenderInfoSize = 20;  // NTP, RTP timestamp, packet and octet counts
constexpr std::size_t kReportBlockSize = 24;
// DLSR counts units of 1/65536 s.
constexpr std::int64_t kDlsrUnitsPerSecond = 65536;

}  // namespace

void RoundTripEstimator::NoteSent(std::span<const std::uint8_t> compound, Clock::time_point now) {
  ForEachRtcpPacket(compound, [&](const RtcpPacket& packet) {
    // Needs the sender SSRC and the 20-byte sender info, which covers the 12 bytes
    // SenderReportMiddle reads.
    if (packet.type != kRtcpSenderReport || packet.body.size() < 4 + kSenderInfoSize) return;
    const std::uint32_t middle = SenderReportMiddle(packet.body);
    if (middle == 0) return;  // a report block's LSR of 0 means "none yet"
    std::lock_guard lock(mutex_);
    sent_[next_] = {ReadBigEndian32(packet.body.first(4)), middle, now};
    // Once the ring wraps, the oldest entry is overwritten.
    next_ = (next_ + 1) % sent_.size();
  });
}

void RoundTripEstimator::NoteReceived(std::span<const std::uint8_t> compound, Clock::time_point now) {
  ForEachRtcpPacket(compound, [&](const RtcpPacket& packet) {
    // Report blocks follow the reporter's SSRC and, in a sender report, the sender info as well.
    std::size_t blocks_at = 4;  // after the reporter's SSRC
    if (packet.type == kRtcpSenderReport) {
      blocks_at += kSenderInfoSize;
    } else if (packet.type != kRtcpReceiverReport) {
      return;
    }
    for (std::size_t block = 0; block < packet.count; ++block) {
      const std::size_t at = blocks_at + block * kReportBlockSize;
      // A block running past the body ends this packet; blocks before it have already been used.
      if (packet.body.size() < at + kReportBlockSize) return;
      const std::uint32_t source = ReadBigEndian32(packet.body.subspan(at, 4));
      const std::uint32_t lsr = ReadBigEndian32(packet.body.subspan(at + 16, 4));
      const std::uint32_t dlsr = ReadBigEndian32(packet.body.subspan(at + 20, 4));
      std::lock_guard lock(mutex_);
      for (const Sent& sent : sent_) {
        if (sent.middle == 0 || sent.middle != lsr || sent.ssrc != source) continue;
        const auto delay = std::chrono::duration_cast<Clock::duration>(
            std::chrono::nanoseconds(static_cast<std::int64_t>(dlsr) * 1'000'000'000 / kDlsrUnitsPerSecond));
        const Clock::duration round_trip = now - sent.at - delay;
        // A negative result leaves the previous estimate in place.
        if (round_trip >= Clock::duration::zero()) latest_ = round_trip;
        // Only the first matching entry is used.
        break;
      }
    }
  });
}

std::optional<RoundTripEstimator::Clock::duration> RoundTripEstimator::latest() const {
  std::lock_guard lock(mutex_);
  return latest_;
}

}  // namespace lomund::rtc
