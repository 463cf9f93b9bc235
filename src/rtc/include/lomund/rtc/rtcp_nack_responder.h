// Keeps the last packets a track sent, protected, and sends them again when
// the peer's RTCP NACK asks for them: each packet at most once per round trip
// to the peer (as its receiver reports give it, within bounds), and no more
// bytes than a share of what the track sends. A peer can name every stored
// packet in one small NACK, as often as it likes.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "lomund/rtc/round_trip_estimator.h"

namespace lomund::rtc {

class RtcpNackResponder {
 public:
  static constexpr std::size_t kSlotBytes = 1500;
  // Room a slot keeps behind a packet for the SRTP trailer that protection
  // appends in place (libsrtp's SRTP_MAX_TRAILER_LEN).
  static constexpr std::size_t kTrailerRoom = 144;
  static constexpr std::size_t kMaxPacketSize = kSlotBytes - kTrailerRoom;

  using Clock = std::chrono::steady_clock;
  // A packet goes out again at most once per round-trip time, kept within
  // these bounds; until the peer's reports give one, once per
  // kMinResendInterval: the viewer spaces its own requests for a packet by
  // the round trip it measures, so a longer guess here would only refuse
  // its repeats while its first resends are being lost.
  static constexpr std::chrono::milliseconds kMinResendInterval{20};
  static constexpr std::chrono::milliseconds kMaxResendInterval{500};
  // Resent bytes are paid from a budget: it starts at kBudgetCap, each stored
  // packet adds half its size, and it never holds more than kBudgetCap.
  static constexpr std::size_t kBudgetCap = 128 * kSlotBytes;

  struct Slot {
    std::uint16_t sequence = 0;
    std::uint32_t ssrc = 0;
    // Bytes in use: the packet as stored, then as protected. 0 while empty.
    std::size_t length = 0;
    std::array<std::uint8_t, kSlotBytes> bytes{};
    // When this packet was last resent.
    std::optional<Clock::time_point> resent_at;

    std::span<const std::uint8_t> data() const { return {bytes.data(), length}; }
  };

  using Resend = std::function<void(std::span<const std::uint8_t>)>;

  // One slot per sequence number modulo maxPackets (at least 1), all
  // allocated here.
  explicit RtcpNackResponder(std::size_t maxPackets = 512);

  // Copies an outgoing RTP packet into the slot of its sequence number,
  // replacing what it held, and returns that slot: the caller protects
  // slot->bytes in place and sets slot->length to the protected length.
  // Null, with nothing changed, for a packet shorter than an RTP header or
  // longer than kMaxPacketSize. Allocates nothing.
  Slot* Store(std::span<const std::uint8_t> packet);

  // How many packets it keeps.
  std::size_t capacity() const { return slots_.size(); }

  // The slot that still holds this sequence number, or null.
  const Slot* Lookup(std::uint16_t sequence) const;

  // Notes the sender reports of an RTCP compound the track sends, for the
  // round-trip time. May be called on any thread.
  void NoteSent(std::span<const std::uint8_t> compound, Clock::time_point now) { round_trip_.NoteSent(compound, now); }

  // The time within which a packet is not resent twice.
  Clock::duration ResendInterval() const;

  // Walks one unprotected RTCP compound: its report blocks update the
  // round-trip time, then `resend` is called with the stored bytes of every
  // packet its NACKs ask for: each FCI names PID and, for each set bit i of
  // BLP, PID+i+1 (modulo 65536). Only packets of the NACK's media SSRC are
  // sent; one resent within ResendInterval() before `now`, or beyond the
  // budget, is declined.
  void HandleRtcp(std::span<const std::uint8_t> compound, const Resend& resend, Clock::time_point now);
  void HandleRtcp(std::span<const std::uint8_t> compound, const Resend& resend) {
    HandleRtcp(compound, resend, Clock::now());
  }

  // Stored packets a NACK asked for that were not resent.
  std::uint64_t declined() const { return declined_; }
  // Packets resent so far; may be read on any thread.
  std::uint64_t resent() const { return resent_.load(std::memory_order_relaxed); }

  // Not locked: the owner serialises Store, the protection of the slot, the
  // send, Lookup and HandleRtcp under one lock.

 private:
  std::vector<Slot> slots_;
  std::size_t budget_ = kBudgetCap;
  std::uint64_t declined_ = 0;
  std::atomic<std::uint64_t> resent_{0};
  RoundTripEstimator round_trip_;
};

}  // namespace lomund::rtc
