// The packets of one received RTP stream that are still missing, and when to
// ask the sender for them (RFC 4585 generic NACK): after a short wait for
// reordering, again after about a round trip, a few times at most. Packets
// are numbered by extended sequence number. Every bound holds whatever the
// sender's numbering does: the list's length, the requests per second.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace lomund::rtc {

class NackList {
 public:
  using Clock = std::chrono::steady_clock;
  // A packet overtaken by a later one is asked for once it is this late.
  static constexpr std::chrono::milliseconds kReorderWait{10};
  // Times a packet is asked for; it is given up kGiveUpAfter round trips
  // after the last request, which leaves room for a late resend.
  static constexpr int kMaxRequests = 4;
  static constexpr int kGiveUpAfter = 2;
  // A packet missing this long could no longer be shown in time.
  static constexpr std::chrono::milliseconds kMaxAge{1000};
  // Missing packets kept; beyond it the oldest are given up.
  static constexpr std::size_t kMaxMissing = 512;
  // Requests (one RTCP NACK each) come at least this far apart, which
  // bounds them to 100 a second, and name at most kMaxPerRequest packets.
  static constexpr std::chrono::milliseconds kRequestSpacing{10};
  static constexpr std::size_t kMaxPerRequest = 128;

  // Notes [from, to) as missing, first seen now. Returns how many packets
  // were given up to keep within kMaxMissing.
  std::size_t AddMissing(std::int64_t from, std::int64_t to, Clock::time_point now);

  struct Arrival {
    bool was_missing = false;
    // Since it was asked for, when it was asked exactly once: a round trip.
    std::optional<Clock::duration> round_trip;
  };
  // A packet arrived; it is no longer missing.
  Arrival Arrived(std::int64_t sequence, Clock::time_point now);
  // Gives up every packet before `sequence`; returns how many.
  std::size_t GiveUpBefore(std::int64_t sequence);
  // Gives up packets older than kMaxAge, and those asked kMaxRequests times
  // and still missing kGiveUpAfter round trips after the last; returns how
  // many.
  std::size_t Expire(Clock::time_point now, Clock::duration round_trip);
  // The 16-bit sequence numbers to ask for now, oldest first; each counts as
  // asked. Empty within kRequestSpacing of the last request.
  std::vector<std::uint16_t> TakeDue(Clock::time_point now, Clock::duration round_trip);

  std::optional<std::int64_t> oldest() const;
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::int64_t sequence = 0;
    Clock::time_point noticed;
    Clock::time_point asked;
    int requests = 0;
  };

  std::deque<Entry> entries_;  // ascending sequence numbers
  std::optional<Clock::time_point> last_request_;
};

}  // namespace lomund::rtc
