/*
 * Runs one connection's ICE, DTLS and SRTP. Start resolves the servers off the loop and then
 * builds the ICE agent on the loop; SetRemote stores the peer's parameters, and ApplyRemote, once
 * both exist, makes the DTLS transport and hands ICE the remote credentials. ICE Connected starts
 * DTLS, whose keys make the SRTP session and lead to Connected, and datagrams are sorted into DTLS
 * records and unprotected RTP and RTCP events. Loop-only objects live in loop_, the SRTP session
 * under outbound_mutex_ for senders on other threads, and start and remote data under mutex_.
 * Report passes each change once and nothing after Failed or Disconnected; Close stops events and
 * tears everything down on the loop.
 */
#include "peer_transport.h"

#include <cstring>
#include <utility>

#include "lomund/log_text.h"
#include "receive_path.h"
#include "rtc_log.h"

namespace lomund::rtc {

// The constructor is private so every transport is owned by a shared_ptr, which shared_from_this
// and weak_from_this rely on.
std::shared_ptr<PeerTransport> PeerTransport::Create(TransportSettings settings, TransportEvents events) {
  return std::shared_ptr<PeerTransport>(new PeerTransport(std::move(settings), std::move(events)));
}

PeerTransport::PeerTransport(TransportSettings settings, TransportEvents events)
    : settings_(std::move(settings)),
      events_(std::move(events)),
      certificate_(Certificate::Generate()),
      loop_(std::make_unique<OnLoop>()) {}

// srtp_ is dropped under outbound_mutex_, the lock every sender holds while it uses the session.
PeerTransport::~PeerTransport() {
  {
    std::lock_guard lock(outbound_mutex_);
    srtp_.reset();
  }
  // The agent, DTLS and timers are loop objects: they go on the loop, later,
  // never inside one of their own callbacks.
  PostToLoop([owned = std::shared_ptr<OnLoop>(std::move(loop_))] {
    if (owned->dtls) owned->dtls->Close();
    if (owned->ice) owned->ice->Close();
  });
}

void PeerTransport::Start(bool controlling) {
  {
    std::lock_guard lock(mutex_);
    if (started_ || closed_) return;
    started_ = true;
    controlling_ = controlling;
  }
  // Every name is resolved on the resolver thread, numeric ones too, so
  // nothing here waits; gathering starts on the loop when all are known.
  auto addresses = std::make_shared<std::vector<std::optional<std::string>>>(settings_.servers.size());
  // Results are stored by server index and counted down; the callback that brings pending to zero
  // starts the agent. Example: with three servers, whichever answer comes third calls StartOnLoop.
  auto pending = std::make_shared<std::size_t>(settings_.servers.size());
  std::weak_ptr<PeerTransport> weak = shared_from_this();
  PostToLoop([weak] {
    auto self = weak.lock();
    if (!self || self->closed_) return;
    const auto timeout = self->settings_.connect_timeout;
    // The timer starts before resolution finishes, so slow name lookups count against the
    // time-out.
    self->loop_->connect_timer.Start(static_cast<unsigned>(timeout.count()), [weak] {
      auto timed_out = weak.lock();
      // A connection that already reached Connected is not failed by the timer.
      if (!timed_out || timed_out->loop_->reported == TransportState::Connected) return;
      RtcWarn("not connected within {} ms", timed_out->settings_.connect_timeout.count());
      timed_out->Report(TransportState::Failed);
    });
  });
  // With no servers, the agent is made and gathering starts at once with no server addresses.
  if (settings_.servers.empty()) {
    PostToLoop([weak] {
      if (auto self = weak.lock()) self->StartOnLoop({});
    });
    return;
  }
  for (std::size_t i = 0; i < settings_.servers.size(); ++i) {
    ResolveOnResolverThread(settings_.servers[i].host, [weak, i, addresses, pending](std::optional<std::string> found) {
      (*addresses)[i] = std::move(found);
      if (--*pending != 0) return;
      if (auto self = weak.lock()) self->StartOnLoop(std::move(*addresses));
    });
  }
}

// Unresolved servers are skipped with a warning; every resolved TURN server becomes a relay, but
// only the first resolved STUN server is used.
void PeerTransport::StartOnLoop(std::vector<std::optional<std::string>> addresses) {
  if (closed_) return;
  IceSettings ice;
  {
    std::lock_guard lock(mutex_);
    ice.controlling = controlling_;
  }
  ice.relay_only = settings_.relay_only;
  for (std::size_t i = 0; i < settings_.servers.size(); ++i) {
    const TransportServer& server = settings_.servers[i];
    if (!addresses[i]) {
      RtcWarn("could not resolve ICE server {}", OutsideTextForLog(server.host));
      continue;
    }
    if (server.turn) {
      ice.relays.push_back({*addresses[i], server.port, server.tcp, server.username, server.password});
    } else if (!ice.stun) {
      ice.stun = std::make_pair(*addresses[i], server.port);
    }
  }
  auto self = shared_from_this();
  IceEvents events;
  // Candidate events stop once the transport is closed.
  events.candidate = [weak = std::weak_ptr(self)](const IceCandidate& candidate) {
    if (auto locked = weak.lock(); locked && !locked->closed_ && locked->events_.candidate) {
      locked->events_.candidate(candidate);
    }
  };
  events.gathering_done = [weak = std::weak_ptr(self)] {
    auto locked = weak.lock();
    if (!locked) return;
    {
      // local_ is filled under mutex_ before gathered fires, so local() already returns it inside
      // that event.
      std::lock_guard lock(locked->mutex_);
      if (locked->closed_) return;
      locked->local_ = LocalTransport{locked->loop_->ice->ufrag(), locked->loop_->ice->pwd(),
                                      locked->loop_->ice->candidates()};
    }
    if (locked->events_.gathered) locked->events_.gathered();
  };
  events.state = [weak = std::weak_ptr(self)](IceState state) {
    if (auto locked = weak.lock()) locked->OnIceState(state);
  };
  events.receive = [weak = std::weak_ptr(self)](std::span<const std::uint8_t> datagram) {
    if (auto locked = weak.lock()) locked->OnDatagram(datagram);
  };
  loop_->ice = std::make_unique<IceAgent>(ice, std::move(events));
  // Remote parameters that arrived during resolution are applied before gathering begins.
  ApplyRemote();
  loop_->ice->Gather();
}

// Only the first remote is kept, and none after Close; ApplyRemote returns while the agent is not
// made, and StartOnLoop applies the parameters later.
void PeerTransport::SetRemote(RemoteTransport remote) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || remote_) return;
    remote_ = std::move(remote);
  }
  PostToLoop([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->ApplyRemote();
  });
}

// Needs both the agent and the parameters; it is called from SetRemote's post and from
// StartOnLoop, and only the later of the two gets past the checks.
void PeerTransport::ApplyRemote() {
  if (!loop_->ice || loop_->remote_applied) return;
  RemoteTransport remote;
  {
    std::lock_guard lock(mutex_);
    if (!remote_ || closed_) return;
    remote = *remote_;
  }
  // Set before DTLS is made so the parameters are never applied twice.
  loop_->remote_applied = true;
  DtlsEvents events;
  std::weak_ptr<PeerTransport> weak = shared_from_this();
  // DTLS records go out through ICE; false when the transport is gone or has no agent yet.
  events.send = [weak](std::span<const std::uint8_t> record) {
    auto self = weak.lock();
    return self && self->loop_->ice && self->loop_->ice->Send(record);
  };
  events.connected = [weak](const SrtpMasterKey& local, const SrtpMasterKey& remote_key) {
    if (auto self = weak.lock()) self->OnDtlsConnected(local, remote_key);
  };
  // A DTLS failure reports Failed, and a DTLS close reports Disconnected.
  events.failed = [weak](const std::string&) {
    if (auto self = weak.lock()) self->Report(TransportState::Failed);
  };
  events.closed = [weak] {
    if (auto self = weak.lock()) self->Report(TransportState::Disconnected);
  };
  loop_->dtls = std::make_unique<DtlsTransport>(certificate_, remote.dtls_client, remote.fingerprint, std::move(events));
  loop_->ice->SetRemote(remote.ufrag, remote.pwd, remote.candidates);
  Report(TransportState::Connecting);
}

std::optional<LocalTransport> PeerTransport::local() const {
  std::lock_guard lock(mutex_);
  return local_;
}

// The agent is read on the loop only; any other thread gets an empty result.
std::optional<std::pair<std::string, std::string>> PeerTransport::SelectedPair() {
  if (!OnLoopThread()) return std::nullopt;
  return loop_->ice ? loop_->ice->SelectedPair() : std::nullopt;
}

// DTLS starts on ICE Connected only once the remote is applied; ICE states other than Failed and
// Connected are not reported.
void PeerTransport::OnIceState(IceState state) {
  if (closed_) return;
  if (state == IceState::Failed) {
    Report(TransportState::Failed);
  } else if (state == IceState::Connected && loop_->dtls) {
    loop_->dtls->Start();
  }
}

void PeerTransport::OnDatagram(std::span<const std::uint8_t> datagram) {
  if (closed_) return;
  // srtp_ is read without the outbound lock because it is written only on the loop, this thread.
  // The bytes handed on live in receive_buffer and are valid only during the event.
  const Received received = Demultiplex(datagram, srtp_.get(), loop_->receive_buffer);
  switch (received.kind) {
    case PacketKind::Dtls:
      if (loop_->dtls) loop_->dtls->Receive(received.bytes);
      return;
    case PacketKind::Rtp:
      if (events_.rtp) events_.rtp(received.bytes);
      return;
    case PacketKind::Rtcp:
      if (events_.rtcp) events_.rtcp(received.bytes);
      return;
    case PacketKind::Other:
      return;
  }
}

// The session is given the peer's announced SSRCs. If making it throws, the connection fails;
// otherwise the time-out is cancelled and Connected reported.
void PeerTransport::OnDtlsConnected(const SrtpMasterKey& local, const SrtpMasterKey& remote) {
  std::vector<std::uint32_t> announced;
  {
    std::lock_guard lock(mutex_);
    if (remote_) announced = remote_->ssrcs;
  }
  try {
    auto session = std::make_unique<SrtpSession>(local, remote, std::move(announced));
    // The session is built outside the lock; only the swap waits on outbound_mutex_.
    std::lock_guard lock(outbound_mutex_);
    srtp_ = std::move(session);
  } catch (const std::exception& error) {
    RtcWarn("{}", error.what());
    Report(TransportState::Failed);
    return;
  }
  loop_->connect_timer.Cancel();
  Report(TransportState::Connected);
}

void PeerTransport::Report(TransportState state) {
  // Example: Connecting, Connecting, Connected, Failed, Connected reports Connecting, Connected
  // and Failed; the last Connected is dropped.
  if (closed_ || loop_->reported == state) return;
  // Failed and Disconnected end the connection: nothing follows them.
  if (loop_->reported == TransportState::Failed || loop_->reported == TransportState::Disconnected) return;
  loop_->reported = state;
  // The time-out matters only while Connecting, so any other state stops it.
  if (state != TransportState::Connecting) loop_->connect_timer.Cancel();
  if (events_.state) events_.state(state);
}

bool PeerTransport::Transmit::operator()(std::span<const std::uint8_t> datagram) const {
  // Without an agent nothing is sent and the result is false.
  return ice_ != nullptr && ice_->Send(datagram);
}

std::size_t PeerTransport::Transmit::Many(std::span<const std::span<const std::uint8_t>> datagrams) const {
  return ice_ != nullptr ? ice_->SendMany(datagrams) : 0;
}


bool PeerTransport::SendRtp(std::span<const std::uint8_t> packet) {
  return SendCopy(packet, &SrtpSession::ProtectRtp);
}

bool PeerTransport::SendRtcp(std::span<const std::uint8_t> packet) {
  return SendCopy(packet, &SrtpSession::ProtectRtcp);
}

bool PeerTransport::SendCopy(std::span<const std::uint8_t> packet,
                             bool (SrtpSession::*protect)(std::uint8_t*, std::size_t&)) {
  std::array<std::uint8_t, kLargestDatagram> buffer;
  // Protection works in place and may lengthen the packet, so kSrtpTrailerRoom bytes must stay
  // free in the buffer; a packet leaving less is refused.
  if (packet.size() + kSrtpTrailerRoom > buffer.size()) return false;
  // The copy keeps the caller's bytes unchanged, and the protected length, not the original one,
  // is what goes out.
  return WithOutbound([&](SrtpSession& srtp, const auto& send) {
    std::size_t length = packet.size();
    std::memcpy(buffer.data(), packet.data(), length);
    return (srtp.*protect)(buffer.data(), length) && send({buffer.data(), length});
  });
}

std::uint64_t PeerTransport::RejectedPackets() const {
  std::lock_guard lock(outbound_mutex_);
  // Zero before SRTP is up and after teardown.
  return srtp_ ? srtp_->rejected() : 0;
}

// closed_ is set under mutex_ so a concurrent Start or SetRemote sees it; the posted task holds a
// strong reference, so Teardown runs even if the owner lets go.
void PeerTransport::Close() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
  }
  PostToLoop([self = shared_from_this()] { self->Teardown(); });
}

// Cancels the timer first so it cannot report, closes DTLS while ICE can still carry its
// close_notify, drops SRTP under the lock so senders stop, then closes ICE.
void PeerTransport::Teardown() {
  loop_->connect_timer.Cancel();
  if (loop_->dtls) loop_->dtls->Close();
  {
    std::lock_guard lock(outbound_mutex_);
    // Counted, not logged one by one: a peer can send any number of them.
    if (srtp_ && srtp_->rejected() != 0) RtcDebug("{} packets failed SRTP checks", srtp_->rejected());
    if (srtp_ && srtp_->unannounced() != 0) RtcDebug("{} packets came under SSRCs not allowed", srtp_->unannounced());
    srtp_.reset();
  }
  if (loop_->ice) loop_->ice->Close();
}

}  // namespace lomund::rtc
