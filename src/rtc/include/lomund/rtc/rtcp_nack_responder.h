// Keeps the last packets a track sent, protected, and sends them again when
// the peer's RTCP NACK asks for them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace lomund::rtc {

class RtcpNackResponder {
 public:
  static constexpr std::size_t kSlotBytes = 1500;
  // Room a slot keeps behind a packet for the SRTP trailer that protection
  // appends in place (libsrtp's SRTP_MAX_TRAILER_LEN).
  static constexpr std::size_t kTrailerRoom = 144;
  static constexpr std::size_t kMaxPacketSize = kSlotBytes - kTrailerRoom;

  struct Slot {
    std::uint16_t sequence = 0;
    std::uint32_t ssrc = 0;
    // Bytes in use: the packet as stored, then as protected. 0 while empty.
    std::size_t length = 0;
    std::array<std::uint8_t, kSlotBytes> bytes{};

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

  // The slot that still holds this sequence number, or null.
  const Slot* Lookup(std::uint16_t sequence) const;

  // Walks one unprotected RTCP compound and calls `resend` with the stored
  // bytes of every packet its NACKs ask for: each FCI names PID and, for
  // each set bit i of BLP, PID+i+1 (modulo 65536). Only packets of the NACK's
  // media SSRC are sent, each at most once per compound.
  void HandleRtcp(std::span<const std::uint8_t> compound, const Resend& resend) const;

  // Not locked: the owner serialises Store, the protection of the slot, the
  // send, Lookup and HandleRtcp under one lock.

 private:
  std::vector<Slot> slots_;
};

}  // namespace lomund::rtc
