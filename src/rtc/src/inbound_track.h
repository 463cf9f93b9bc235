// What a receive track does with the RTP it is sent: asks for lost packets
// (NACK), holds packets that came after a gap until it is filled or given
// up, hands packets on in sequence order, and reports reception to the
// sender once a second, the first time as soon as its first sender report
// came. A packet in order goes straight on, uncopied.
// Loop thread only; the time comes in from the caller.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "lomund/rtc/track.h"
#include "nack_list.h"
#include "reception_statistics.h"
#include "reorder_buffer.h"

namespace lomund::rtc {

class InboundTrack {
 public:
  using Clock = std::chrono::steady_clock;
  using Packet = std::span<const std::uint8_t>;
  struct Sink {
    std::function<void(Packet)> deliver;   // RTP, in sequence order
    std::function<void(Packet)> send_rtcp;  // our NACKs and receiver reports
  };

  // The sender SSRC of our RTCP: we send no media on receive tracks.
  static constexpr std::uint32_t kReceiverSsrc = 1;
  static constexpr std::chrono::seconds kReportInterval{1};
  // The round trip to the sender until a resend shows it, and its bounds.
  static constexpr std::chrono::milliseconds kDefaultRoundTrip = Track::kDefaultRoundTripTime;
  static constexpr std::chrono::milliseconds kMinRoundTrip{1};
  static constexpr std::chrono::milliseconds kMaxRoundTrip{500};
  // A sender resends one packet at most once in its own interval (ours:
  // RtcpNackResponder's), so a packet is asked for again no sooner than this.
  static constexpr std::chrono::milliseconds kMinRetryInterval{30};
  // A jump of the sequence number this far is believed only when the next
  // packet follows it (the sender restarted its numbering).
  static constexpr std::int64_t kMaxJump = 3000;

  // `video`: H.264, whose keyframes make older missing packets useless.
  InboundTrack(bool video, std::uint32_t clockRate);

  void Receive(Packet packet, Clock::time_point now, const Sink& sink);
  // Reads the sender's reports in an RTCP compound it sent.
  void OnRtcp(Packet compound, Clock::time_point now);
  // Gives up what can no longer help, asks for what is due, reports when due.
  void Poll(Clock::time_point now, const Sink& sink);

  // From how long resends took to come back: the interval between requests
  // for one packet. May be read on any thread.
  Clock::duration round_trip() const { return Clock::duration(round_trip_.load(std::memory_order_relaxed)); }
  std::size_t missing() const { return nack_.size(); }
  std::size_t held() const { return held_.held(); }

 private:
  Clock::duration RetryInterval() const { return std::max<Clock::duration>(round_trip(), kMinRetryInterval); }
  std::int64_t Extend(std::uint16_t sequence) const;
  // Moves the hand-on point to `end`, handing on what is held before it.
  void HandOnTo(std::int64_t end, const Sink& sink);
  // Hands on what is held up to the first packet still missing.
  void HandOnReady(const Sink& sink);
  void Restart(std::int64_t sequence, Clock::time_point now, const Sink& sink);
  void NoteRoundTrip(Clock::duration sample);
  void CountGivenUp(std::size_t count, Clock::time_point now);

  const bool video_;
  bool started_ = false;
  std::uint32_t source_ = 0;   // the sender's SSRC
  std::int64_t highest_ = 0;   // extended
  std::int64_t next_ = 0;      // the first not yet handed on
  std::optional<std::uint16_t> restart_at_;
  // The RTP time of the newest packet, and the last packet of a picture
  // before the one it belongs to.
  std::optional<std::uint32_t> newest_timestamp_;
  std::optional<std::int64_t> earlier_picture_end_;
  NackList nack_;
  ReorderBuffer held_;
  ReceptionStatistics statistics_;
  std::optional<Clock::time_point> next_report_;
  bool answered_sender_ = false;  // a report answered a sender report
  std::atomic<Clock::rep> round_trip_{Clock::duration(kDefaultRoundTrip).count()};
  bool measured_ = false;

  // Given-up packets reach the log once per kLogInterval at most.
  static constexpr std::chrono::seconds kLogInterval{10};
  std::uint64_t given_up_unlogged_ = 0;
  std::optional<Clock::time_point> last_log_;
};

}  // namespace lomund::rtc
