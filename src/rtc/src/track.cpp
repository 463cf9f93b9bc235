/*
 * A Track is a thin handle over the TrackState it shares with its peer connection. It forwards
 * sends to the transport and keeps handlers and callbacks as atomic shared pointers. RTCP goes
 * straight to SendRtcp. RTP goes to SendRtp when no NACK responder is chained; otherwise it is
 * copied into the responder's ring and SRTP-protected there inside WithOutbound, so a later NACK
 * can resend the stored bytes. Only our own send tracks send, and only receive video tracks ask
 * for keyframes.
 */
#include "lomund/rtc/track.h"

#include <algorithm>
#include <array>

#include "lomund/rtcp.h"
#include "packet_kind.h"
#include "track_state.h"

namespace lomund::rtc {
namespace {

// Most packets of one sendMany protected before they go out together.
constexpr std::size_t kMaxBatch = 64;

// Anything shorter than an RTP header is turned away before classification, so it never counts as
// RTP.
bool IsRtp(std::span<const std::uint8_t> packet) {
  return packet.size() >= kRtpHeaderSize && ClassifyPacket(packet) == PacketKind::Rtp;
}

// The one copy: into the packet's ring slot, which then keeps the protected
// bytes for a NACK to resend unchanged. Null when it does not fit or SRTP
// refuses it.
const RtcpNackResponder::Slot* StoreProtected(RtcpNackResponder& ring, SrtpSession& srtp,
                                              std::span<const std::uint8_t> packet) {
  RtcpNackResponder::Slot* slot = ring.Store(packet);
  if (slot == nullptr) return nullptr;
  std::size_t length = slot->length;
  if (!srtp.ProtectRtp(slot->bytes.data(), length)) {
    slot->length = 0;
    return nullptr;
  }
  slot->length = length;
  return slot;
}

}  // namespace

Track::Track(std::shared_ptr<TrackState> state) : state_(std::move(state)) {}

Track::~Track() = default;

std::string Track::mid() const {
  return state_->mid;
}

Description::Direction Track::direction() const {
  return state_->direction;
}

bool Track::isOpen() const {
  return state_->open.load(std::memory_order_acquire) && !state_->closed.load(std::memory_order_acquire);
}

bool Track::isClosed() const {
  return state_->closed.load(std::memory_order_acquire);
}

bool Track::send(std::span<const std::uint8_t> packet) {
  // Receive tracks, tracks that are not open and packets shorter than an RTP header all return
  // false.
  if (!state_->sends || !isOpen() || packet.size() < kRtpHeaderSize) return false;
  const std::shared_ptr<RtcpNackResponder> ring = state_->nack.load(std::memory_order_acquire);
  if (ClassifyPacket(packet) == PacketKind::Rtcp) {
    // The responder only notes RTCP and does not store it.
    if (ring) ring->NoteSent(packet, RtcpNackResponder::Clock::now());
    return state_->transport->SendRtcp(packet);
  }
  if (!ring) return state_->transport->SendRtp(packet);
  // The protected bytes in the slot go to the wire, not the caller's packet.
  return state_->transport->WithOutbound([&](SrtpSession& srtp, const PeerTransport::Transmit& transmit) {
    const RtcpNackResponder::Slot* slot = StoreProtected(*ring, srtp, packet);
    return slot != nullptr && transmit(slot->data());
  });
}

std::size_t Track::sendMany(std::span<const std::span<const std::uint8_t>> packets) {
  if (!state_->sends || !isOpen()) return 0;
  const std::shared_ptr<RtcpNackResponder> ring = state_->nack.load(std::memory_order_acquire);
  std::size_t sent = 0;
  // Without a responder each packet goes through send, stopping at the first non-RTP packet or
  // failed send, so the result counts a leading run of packets.
  if (!ring) {
    while (sent < packets.size() && IsRtp(packets[sent]) && send(packets[sent])) ++sent;
    return sent;
  }
  // Sent in groups the ring holds at once: a slot is not reused before its
  // packet went out.
  const std::size_t group = std::min(kMaxBatch, ring->capacity());
  // Each group is stored and protected first and then handed to transmit.Many together; with a
  // 32-slot ring, for example, a group holds at most 32 packets.
  state_->transport->WithOutbound([&](SrtpSession& srtp, const PeerTransport::Transmit& transmit) {
    std::array<std::span<const std::uint8_t>, kMaxBatch> ready;
    while (sent < packets.size()) {
      std::size_t count = 0;
      for (; count < group && sent + count < packets.size(); ++count) {
        const std::span<const std::uint8_t> packet = packets[sent + count];
        const RtcpNackResponder::Slot* slot = IsRtp(packet) ? StoreProtected(*ring, srtp, packet) : nullptr;
        // A non-RTP packet, or one the ring or SRTP refuses, ends the group early, but the packets
        // before it are still transmitted.
        if (slot == nullptr) break;
        ready[count] = slot->data();
      }
      const std::size_t went = transmit.Many({ready.data(), count});
      sent += went;
      // A short group ends the loop, whether a packet was refused, the transmit was partial or the
      // list ran out, so sent counts only a leading run.
      if (went < group) break;
    }
    return true;
  });
  return sent;
}

void Track::onMessage(MessageCallback callback) {
  // An empty callback stores null instead of a wrapper around nothing.
  state_->on_message.store(callback ? std::make_shared<const MessageCallback>(std::move(callback)) : nullptr,
                           std::memory_order_release);
}

void Track::onRtcp(MessageCallback callback) {
  state_->on_rtcp.store(callback ? std::make_shared<const MessageCallback>(std::move(callback)) : nullptr,
                        std::memory_order_release);
}

bool Track::requestKeyframe() {
  // The PLI names our fixed receiver SSRC as its sender and the announced SSRC as the media
  // source.
  if (state_->sends || !state_->video || !isOpen()) return false;
  const auto pli = MakePliPacket(InboundTrack::kReceiverSsrc, state_->announced_ssrc.load(std::memory_order_acquire));
  return state_->transport->SendRtcp(pli);
}

std::chrono::nanoseconds Track::roundTripTime() const {
  // Without an inbound track the default round trip is returned.
  return state_->inbound ? state_->inbound->round_trip() : InboundTrack::kDefaultRoundTrip;
}

void Track::chainMediaHandler(std::shared_ptr<RtcpNackResponder> responder) {
  state_->nack.store(std::move(responder), std::memory_order_release);
}

void Track::chainMediaHandler(std::shared_ptr<PliHandler> handler) {
  state_->pli.store(std::move(handler), std::memory_order_release);
}

}  // namespace lomund::rtc
