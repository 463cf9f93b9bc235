#include "lomund/rtc/track.h"

#include "packet_kind.h"
#include "pli_packet.h"
#include "track_state.h"

namespace lomund::rtc {
namespace {

// The sender SSRC of our own RTCP: we send no media on receive tracks.
constexpr std::uint32_t kReceiverSsrc = 1;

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
  if (!state_->sends || !isOpen() || packet.size() < kRtpHeaderSize) return false;
  const std::shared_ptr<RtcpNackResponder> ring = state_->nack.load(std::memory_order_acquire);
  if (ClassifyPacket(packet) == PacketKind::Rtcp) {
    if (ring) ring->NoteSent(packet, RtcpNackResponder::Clock::now());
    return state_->transport->SendRtcp(packet);
  }
  if (!ring) return state_->transport->SendRtp(packet);
  return state_->transport->WithOutbound([&](SrtpSession& srtp, const auto& transmit) {
    // The one copy: into the ring slot, which then keeps the protected bytes
    // for a NACK to resend unchanged.
    RtcpNackResponder::Slot* slot = ring->Store(packet);
    if (slot == nullptr) return false;
    std::size_t length = slot->length;
    if (!srtp.ProtectRtp(slot->bytes.data(), length)) {
      slot->length = 0;
      return false;
    }
    slot->length = length;
    return transmit(slot->data());
  });
}

void Track::onMessage(MessageCallback callback) {
  state_->on_message.store(callback ? std::make_shared<const MessageCallback>(std::move(callback)) : nullptr,
                           std::memory_order_release);
}

void Track::onRtcp(MessageCallback callback) {
  state_->on_rtcp.store(callback ? std::make_shared<const MessageCallback>(std::move(callback)) : nullptr,
                        std::memory_order_release);
}

bool Track::requestKeyframe() {
  if (state_->sends || !state_->video || !isOpen()) return false;
  const auto pli = MakePliPacket(kReceiverSsrc, state_->announced_ssrc.load(std::memory_order_acquire));
  return state_->transport->SendRtcp(pli);
}

void Track::chainMediaHandler(std::shared_ptr<RtcpNackResponder> responder) {
  state_->nack.store(std::move(responder), std::memory_order_release);
}

void Track::chainMediaHandler(std::shared_ptr<PliHandler> handler) {
  state_->pli.store(std::move(handler), std::memory_order_release);
}

}  // namespace lomund::rtc
