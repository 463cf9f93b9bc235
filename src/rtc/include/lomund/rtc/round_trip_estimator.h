// The round-trip time to the peer receiving a track, from its receiver
// reports (RFC 3550, 6.4.1): each sender report sent is remembered by the
// middle 32 bits of its NTP timestamp (what comes back as LSR) and the time
// it left; a report block naming it gives the time since then, less the
// peer's delay since it received it (DLSR).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

namespace lomund::rtc {

class RoundTripEstimator {
 public:
  using Clock = std::chrono::steady_clock;
  // Sender reports remembered; the oldest is forgotten first.
  static constexpr std::size_t kRemembered = 8;

  // Notes the sender reports in an outgoing RTCP compound.
  void NoteSent(std::span<const std::uint8_t> compound, Clock::time_point now);
  // Reads the report blocks (of receiver and sender reports) in an incoming
  // compound; one naming a remembered sender report of the same SSRC gives a
  // new round-trip time, unless it comes out negative.
  void NoteReceived(std::span<const std::uint8_t> compound, Clock::time_point now);
  // The latest round-trip time; nothing until a report block gave one.
  std::optional<Clock::duration> latest() const;

 private:
  struct Sent {
    std::uint32_t ssrc = 0;
    std::uint32_t middle = 0;  // 0: empty
    Clock::time_point at;
  };

  mutable std::mutex mutex_;
  std::array<Sent, kRemembered> sent_{};
  std::size_t next_ = 0;
  std::optional<Clock::duration> latest_;
};

}  // namespace lomund::rtc
