// What a receiver reports about one RTP stream it receives (RFC 3550, 6.4.2
// and appendix A.3 and A.8): packets lost, the highest sequence number,
// interarrival jitter, and the last sender report with the time since it
// came, from which the sender works out its round trip.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace lomund::rtc {

class ReceptionStatistics {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kReportSize = 32;  // header, our SSRC, one report block

  explicit ReceptionStatistics(std::uint32_t clockRate) : clock_rate_(clockRate) {}

  // A packet taken in (not a duplicate): `highest` is the highest extended
  // sequence number so far. Packets sent again on request count as received
  // but not for jitter, since their delay is the request's.
  void NotePacket(std::int64_t highest, std::uint32_t timestamp, Clock::time_point arrival, bool resent);
  // The sender reports of `source` in an RTCP compound; true when it held one.
  bool NoteRtcp(std::span<const std::uint8_t> compound, std::uint32_t source, Clock::time_point now);
  // A receiver report about `source` from `reporter`; starts the next
  // interval for the fraction lost.
  std::array<std::uint8_t, kReportSize> MakeReport(std::uint32_t reporter, std::uint32_t source,
                                                    Clock::time_point now);

 private:
  std::uint32_t clock_rate_;
  bool started_ = false;
  std::int64_t base_ = 0;
  std::int64_t highest_ = 0;
  std::int64_t received_ = 0;
  std::int64_t expected_prior_ = 0;
  std::int64_t received_prior_ = 0;

  bool have_transit_ = false;
  Clock::time_point first_arrival_;
  std::int64_t last_arrival_units_ = 0;
  std::uint32_t last_timestamp_ = 0;
  std::int64_t jitter_q4_ = 0;  // jitter in clock units, times 16

  std::uint32_t last_sender_report_ = 0;  // middle 32 bits of its NTP time; 0: none yet
  Clock::time_point sender_report_arrival_;
};

}  // namespace lomund::rtc
