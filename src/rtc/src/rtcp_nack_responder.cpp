/*
 * Keeps recent outgoing RTP packets in a ring indexed by sequence number and resends those a NACK
 * asks for. Store copies a packet into its slot and grows a byte budget. HandleRtcp first feeds
 * the compound to the round-trip estimator. Then, for each NACK entry, it resends a stored packet
 * whose sequence number and media SSRC match, unless it was resent within one interval or the
 * budget is too small.
 */
#include "lomund/rtc/rtcp_nack_responder.h"

#include <algorithm>
#include <cstring>

#include <srtp2/srtp.h>

#include "lomund/big_endian.h"
#include "lomund/rtcp.h"
#include "packet_kind.h"

namespace lomund::rtc {
namespace {

constexpr std::size_t kFciSize = 4;
constexpr int kBlpBits = 16;

}  // namespace

static_assert(RtcpNackResponder::kTrailerRoom == SRTP_MAX_TRAILER_LEN, "a slot keeps room for libsrtp's trailer");

// At least one slot, so the modulo on a sequence number never divides by zero.
RtcpNackResponder::RtcpNackResponder(std::size_t maxPackets) : slots_(std::max<std::size_t>(maxPackets, 1)) {}

RtcpNackResponder::Slot* RtcpNackResponder::Store(std::span<const std::uint8_t> packet) {
  // Refused when shorter than an RTP header, too large for a slot, or not version 2.
  if (packet.size() < kRtpHeaderSize || packet.size() > kMaxPacketSize || (packet[0] >> 6) != 2) return nullptr;
  const std::uint16_t sequence = ReadBigEndian16(packet.subspan(2, 2));
  // A later packet with the same slot index replaces the earlier one, and Lookup then no longer
  // finds the earlier number.
  Slot& slot = slots_[sequence % slots_.size()];
  slot.sequence = sequence;
  slot.ssrc = ReadBigEndian32(packet.subspan(8, 4));
  slot.length = packet.size();
  slot.resent_at.reset();
  std::memcpy(slot.bytes.data(), packet.data(), packet.size());
  // Each stored packet adds half its size to the resend budget, up to kBudgetCap: storing a
  // 1200-byte packet adds 600.
  budget_ = std::min(kBudgetCap, budget_ + packet.size() / 2);
  return &slot;
}

const RtcpNackResponder::Slot* RtcpNackResponder::Lookup(std::uint16_t sequence) const {
  const Slot& slot = slots_[sequence % slots_.size()];
  return slot.length != 0 && slot.sequence == sequence ? &slot : nullptr;
}

RtcpNackResponder::Clock::duration RtcpNackResponder::ResendInterval() const {
  const std::optional<Clock::duration> round_trip = round_trip_.latest();
  if (!round_trip) return kMinResendInterval;
  // The resend interval follows the latest round trip, held between the minimum and the maximum;
  // before any estimate it is the minimum.
  return std::clamp<Clock::duration>(*round_trip, kMinResendInterval, kMaxResendInterval);
}

void RtcpNackResponder::HandleRtcp(std::span<const std::uint8_t> compound, const Resend& resend,
                                   Clock::time_point now) {
  // Fed first so that report blocks in this same compound already shape the interval.
  round_trip_.NoteReceived(compound, now);
  const Clock::duration interval = ResendInterval();
  ForEachRtcpPacket(compound, [&](const RtcpPacket& packet) {
    // Sender SSRC, media SSRC, then the FCIs.
    if (packet.type != kRtcpTransportFeedback || packet.count != kRtcpFeedbackNack || packet.body.size() < 8) return;
    const std::uint32_t media = ReadBigEndian32(packet.body.subspan(4, 4));
    const auto resend_once = [&](std::uint16_t sequence) {
      Slot& slot = slots_[sequence % slots_.size()];
      if (slot.length == 0 || slot.sequence != sequence || slot.ssrc != media) return;
      // Declined when resent less than one interval ago or when the packet exceeds the remaining
      // budget; declined_ counts these.
      if ((slot.resent_at && now - *slot.resent_at < interval) || slot.length > budget_) {
        ++declined_;
        return;
      }
      slot.resent_at = now;
      budget_ -= slot.length;
      resent_.fetch_add(1, std::memory_order_relaxed);
      resend(slot.data());
    };
    for (std::span<const std::uint8_t> fci = packet.body.subspan(8); fci.size() >= kFciSize;
         fci = fci.subspan(kFciSize)) {
      // pid names one lost packet, and each set bit i of blp names pid + i + 1: pid 100 with blp
      // 0x0005 asks for 100, 101 and 103.
      const std::uint16_t pid = ReadBigEndian16(fci.first(2));
      const std::uint16_t blp = ReadBigEndian16(fci.subspan(2, 2));
      resend_once(pid);
      for (int bit = 0; bit < kBlpBits; ++bit) {
        // The cast wraps past 65535: pid 65535 with bit 0 asks for 0.
        if ((blp >> bit) & 1) resend_once(static_cast<std::uint16_t>(pid + bit + 1));
      }
    }
  });
}

}  // namespace lomund::rtc
