/*
 * Implements PeerConnection over a PeerTransport: public methods change negotiation and track
 * state under Impl's mutex, and transport events come back on the loop thread through weak
 * references into Impl, which turns them into owner callbacks. Offering means adding tracks, then
 * setLocalDescription starts gathering as the controlling side; answering happens inside
 * setRemoteDescription, which makes one receive track per offered media section and starts
 * gathering as the controlled side. The local description exists only once gathering completes,
 * built from the stored sections or answer template plus the gathered ICE credentials, candidates
 * and certificate fingerprint. RTP goes to the one receive track whose section announced its SSRC,
 * while RTCP goes to every open track, where senders may resend stored packets. close() and owner
 * failures shut the transport and stop later events.
 */
#include "lomund/rtc/peer_connection.h"

#include <mutex>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "lomund/big_endian.h"
#include "lomund/log_text.h"
#include "lomund/rtp_wire.h"
#include "owner_call.h"
#include "packet_kind.h"
#include "peer_transport.h"
#include "rtc_log.h"
#include "track_state.h"

namespace lomund::rtc {
namespace {

using State = PeerConnection::State;
using GatheringState = PeerConnection::GatheringState;

// Copies every configured ICE server, marking TURN and TURN-over-TCP entries; a Relay policy makes
// the transport relay-only.
TransportSettings SettingsFrom(const Configuration& config) {
  TransportSettings settings;
  settings.relay_only = config.iceTransportPolicy == TransportPolicy::Relay;
  settings.connect_timeout = config.connectTimeout;
  for (const IceServer& server : config.iceServers) {
    settings.servers.push_back({server.hostname, server.port, server.type == IceServer::Type::Turn,
                                server.relayType == IceServer::RelayType::TurnTcp, server.username,
                                server.password});
  }
  return settings;
}

// The trailing return is reached only for a value outside the enum, which is treated as Failed.
State FromTransport(TransportState state) {
  switch (state) {
    case TransportState::Connecting: return State::Connecting;
    case TransportState::Connected: return State::Connected;
    case TransportState::Disconnected: return State::Disconnected;
    case TransportState::Failed: return State::Failed;
  }
  return State::Failed;
}

// The SSRC is bytes 8 to 11 of the fixed RTP header; OnRtp checks the packet holds at least
// kRtpHeaderSize bytes before calling this.
std::uint32_t RtpSsrc(std::span<const std::uint8_t> packet) {
  return ReadBigEndian32(packet.subspan(8, 4));
}

constexpr std::uint32_t kDefaultAudioClockRate = 48000;
// How often receive tracks ask for lost packets, give up and report.
constexpr unsigned kReceiveTickMs = 5;

// Video uses kVideoClockRate. Audio takes the first payload type, in payloadTypes() order, whose
// rtpmap gives a non-zero rate, else 48000. Example: a first mapped type with clockRate 0 and a
// second with 16000 gives 16000.
std::uint32_t ClockRateOf(const Description::Media& media) {
  if (media.type() == "video") return kVideoClockRate;
  for (const int payload_type : media.payloadTypes()) {
    const Description::RtpMap* map = media.rtpMap(payload_type);
    if (map != nullptr && map->clockRate != 0) return map->clockRate;
  }
  return kDefaultAudioClockRate;
}

// The receive tracks' tick, made, used and destroyed on the loop thread.
struct ReceiveTick {
  LoopTimer timer;
  // True while a tick is pending, so StartReceiveTick arms the timer at most once until that tick
  // runs.
  bool running = false;
};

}  // namespace

// Held by shared_ptr so transport and timer callbacks can keep weak references and drop their
// events once the connection is gone.
struct PeerConnection::Impl : std::enable_shared_from_this<PeerConnection::Impl> {
  explicit Impl(Configuration config_) : config(std::move(config_)) {}
  ~Impl() {
    // The timer goes on the loop thread, where it is used.
    PostToLoop([tick = std::move(receive_tick)] {});
  }

  // Events reach the owner through these, copied under the lock and called
  // after it; none starts once the connection is closed.
  template <typename Callback, typename... Args>
  void Emit(Callback Impl::*callback, Args&&... args) {
    // Copying under the lock means a handler replaced meanwhile does not affect this call, and the
    // owner's code runs without the mutex, so it can call back into the connection without
    // deadlocking.
    Callback copy;
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      copy = this->*callback;
    }
    if (copy) copy(std::forward<Args>(args)...);
  }

  // An event that has already copied the old handler in Emit still calls that one.
  template <typename Callback>
  void SetHandler(Callback Impl::*callback, Callback value) {
    std::lock_guard lock(mutex);
    this->*callback = std::move(value);
  }

  // Runs one transport event on the loop thread. The owner's callbacks run
  // inside; one that throws fails this connection, and only this one.
  template <typename Work>
  void OnLoopEvent(Work&& work) {
    // OnLoopEvent itself cannot throw: OwnerFailed wraps its own owner call and drops any
    // exception from it.
    CallOwner(std::forward<Work>(work), [this](std::string_view what) { OwnerFailed(what); });
  }
  void OwnerFailed(std::string_view what);

  void MakeTransport();
  void OnTransportState(TransportState state);
  void OnGathered();
  void OnRtp(std::span<const std::uint8_t> packet);
  void OnRtcp(std::span<const std::uint8_t> compound);
  InboundTrack::Sink SinkFor(const std::shared_ptr<TrackState>& track);
  void StartReceiveTick();
  void OnReceiveTick();
  void SetState(State next);
  Description BuildLocal(const LocalTransport& gathered) const;

  const Configuration config;

  mutable std::mutex mutex;
  // Set once by close(); every event path checks it under the mutex before acting.
  bool closed = false;
  std::function<void(State)> on_state;
  std::function<void(Candidate)> on_candidate;
  std::function<void(GatheringState)> on_gathering;
  std::function<void(std::shared_ptr<Track>)> on_track;
  // Set once by setRemoteDescription; its presence refuses a second description, and OnRtp needs
  // it to map SSRCs to mids.
  std::optional<Description> remote;
  // The sections of our offer, one per added track; or, answering, our answer
  // to the peer's offer without ICE and DTLS parameters.
  std::vector<Description::Media> local_media;
  // Set only when answering: BuildLocal copies it instead of assembling an offer, and an incoming
  // answer is refused while it is set.
  std::optional<Description> answer_template;
  // Send tracks from addTrack, or, when answering, one receive track per non-application section,
  // which replaces the list.
  std::vector<std::shared_ptr<TrackState>> tracks;
  // Made once gathering is complete.
  std::optional<Description> local;
  bool negotiating = false;  // the offer is made or a peer's offer is taken
  std::shared_ptr<PeerTransport> transport;  // fixed once made

  // Latches the first owner failure so the shutdown in OwnerFailed runs once.
  std::atomic<bool> owner_failed{false};
  // Atomic so state() reads it without the mutex; SetState's exchange drops repeats.
  std::atomic<State> state{State::New};
  std::atomic<GatheringState> gathering{GatheringState::New};
  std::shared_ptr<ReceiveTick> receive_tick = std::make_shared<ReceiveTick>();
};

// Must run after Impl is owned by a shared_ptr, since shared_from_this needs one; the constructor
// of PeerConnection calls it right after make_shared.
void PeerConnection::Impl::MakeTransport() {
  std::weak_ptr<Impl> weak = shared_from_this();
  TransportEvents events;
  events.candidate = [weak](const IceCandidate& found) {
    auto self = weak.lock();
    if (!self) return;
    // A local candidate whose line Candidate cannot parse is logged and not reported to the owner.
    std::optional<Candidate> candidate;
    try {
      candidate.emplace(found.line);
    } catch (const std::invalid_argument& error) {
      RtcDebug("local candidate not readable: {}", error.what());
      return;
    }
    // The lambda captures by reference, which holds because OnLoopEvent runs it before returning,
    // while self and candidate still live.
    self->OnLoopEvent([&] { self->Emit(&Impl::on_candidate, std::move(*candidate)); });
  };
  events.gathered = [weak] {
    if (auto self = weak.lock()) self->OnLoopEvent([&] { self->OnGathered(); });
  };
  events.state = [weak](TransportState state) {
    if (auto self = weak.lock()) self->OnLoopEvent([&] { self->OnTransportState(state); });
  };
  events.rtp = [weak](std::span<const std::uint8_t> packet) {
    if (auto self = weak.lock()) self->OnLoopEvent([&] { self->OnRtp(packet); });
  };
  events.rtcp = [weak](std::span<const std::uint8_t> compound) {
    if (auto self = weak.lock()) self->OnLoopEvent([&] { self->OnRtcp(compound); });
  };
  transport = PeerTransport::Create(SettingsFrom(config), std::move(events));
}

void PeerConnection::Impl::OwnerFailed(std::string_view what) {
  // exchange returns the previous value, so only the first failure proceeds and later ones return
  // at once.
  if (owner_failed.exchange(true)) return;
  RtcWarn("a callback threw, failing the connection: {}", what);
  {
    std::lock_guard lock(mutex);
    // A closed connection has already told the owner Closed, so Failed must not follow it.
    if (closed) return;
    for (const auto& track : tracks) track->open.store(false, std::memory_order_release);
  }
  // Nothing more comes from the network; the owner hears Failed, and a second
  // throw is not logged again.
  transport->Close();
  // A throw from the owner's state handler is swallowed here, so OwnerFailed cannot recurse or let
  // it escape.
  CallOwner([this] { SetState(State::Failed); }, [](std::string_view) {});
}

void PeerConnection::Impl::OnTransportState(TransportState reported) {
  const State next = FromTransport(reported);
  // Only Connected opens tracks, and only those not closed by negotiation or close(); every other
  // state shuts them all.
  const bool open = next == State::Connected;
  {
    std::lock_guard lock(mutex);
    if (closed) return;
    for (const auto& track : tracks) {
      if (!open) {
        track->open.store(false, std::memory_order_release);
      } else if (!track->closed.load(std::memory_order_acquire)) {
        track->open.store(true, std::memory_order_release);
      }
    }
  }
  // Called after the lock is released because Emit takes the same non-recursive mutex.
  SetState(next);
}

void PeerConnection::Impl::SetState(State next) {
  // The exchange checks and stores in one step, so repeated reports give one event. Example:
  // Connected, Connected, Failed emits Connected then Failed.
  if (state.exchange(next) == next) return;
  Emit(&Impl::on_state, next);
}

void PeerConnection::Impl::OnGathered() {
  const std::optional<LocalTransport> gathered = transport->local();
  // Without local parameters from the transport there is no description and no Complete event.
  if (!gathered) return;
  {
    std::lock_guard lock(mutex);
    // Built under the lock so localDescription() never sees a half-made value; the Complete event
    // comes after, so the owner can read it from its handler.
    local = BuildLocal(*gathered);
  }
  gathering.store(GatheringState::Complete);
  Emit(&Impl::on_gathering, GatheringState::Complete);
}

void PeerConnection::Impl::OnRtp(std::span<const std::uint8_t> packet) {
  // Anything shorter than the RTP header has no SSRC to route by and is dropped.
  if (packet.size() < kRtpHeaderSize) return;
  const std::uint32_t ssrc = RtpSsrc(packet);
  std::shared_ptr<TrackState> target;
  {
    std::lock_guard lock(mutex);
    if (closed || !remote) return;
    // Only the receive track whose section announced the SSRC gets the
    // packet; an SSRC no section announced is dropped.
    const std::optional<std::string> mid = remote->midForSsrc(ssrc);
    if (!mid) return;
    for (const auto& track : tracks) {
      // Send tracks never take RTP; if several open receive tracks share the mid, the last one in
      // the list wins.
      if (!track->sends && track->mid == *mid && track->open.load(std::memory_order_acquire)) target = track;
    }
  }
  if (!target || !target->inbound) return;
  // Receive may answer through the sink: media reaches the track's on_message and RTCP goes out
  // through the transport.
  target->inbound->Receive(packet, InboundTrack::Clock::now(), SinkFor(target));
  // Arms the tick so the track can ask for lost packets, give up on them and report even when no
  // further packet arrives.
  StartReceiveTick();
}

InboundTrack::Sink PeerConnection::Impl::SinkFor(const std::shared_ptr<TrackState>& track) {
  // on_message is loaded atomically on each packet, so the owner can swap it while media flows;
  // the RTCP sink sends through the transport, which protects it under SRTP.
  return {[track](std::span<const std::uint8_t> packet) {
            if (const auto callback = track->on_message.load(std::memory_order_acquire)) (*callback)(packet);
          },
          [this](std::span<const std::uint8_t> compound) { transport->SendRtcp(compound); }};
}

void PeerConnection::Impl::StartReceiveTick() {
  // Runs on the loop thread only, so the flag needs no lock.
  if (receive_tick->running) return;
  receive_tick->running = true;
  std::weak_ptr<Impl> weak = shared_from_this();
  receive_tick->timer.Start(kReceiveTickMs, [weak] {
    if (auto self = weak.lock()) self->OnLoopEvent([&] { self->OnReceiveTick(); });
  });
}

void PeerConnection::Impl::OnReceiveTick() {
  // Cleared first so the StartReceiveTick at the end can rearm; a closed connection returns before
  // that, which stops the tick for good.
  receive_tick->running = false;
  std::vector<std::shared_ptr<TrackState>> receivers;
  {
    std::lock_guard lock(mutex);
    if (closed) return;
    for (const auto& track : tracks) {
      if (track->inbound && track->open.load(std::memory_order_acquire)) receivers.push_back(track);
    }
  }
  const auto now = InboundTrack::Clock::now();
  for (const auto& track : receivers) track->inbound->Poll(now, SinkFor(track));
  StartReceiveTick();
}

void PeerConnection::Impl::OnRtcp(std::span<const std::uint8_t> compound) {
  std::vector<std::shared_ptr<TrackState>> senders;
  std::vector<std::shared_ptr<TrackState>> receivers;
  {
    std::lock_guard lock(mutex);
    // Open tracks are copied under the lock and served after it, so their handlers run without the
    // mutex.
    if (closed) return;
    for (const auto& track : tracks) {
      if (track->open.load(std::memory_order_acquire)) (track->sends ? senders : receivers).push_back(track);
    }
  }
  const auto now = InboundTrack::Clock::now();
  // Every open receive track sees the whole compound packet, first through its inbound state and
  // then through the owner's on_rtcp.
  for (const auto& track : receivers) {
    if (track->inbound) track->inbound->OnRtcp(compound, now);
    if (const auto callback = track->on_rtcp.load(std::memory_order_acquire)) (*callback)(compound);
  }
  for (const auto& track : senders) {
    if (const auto ring = track->nack.load(std::memory_order_acquire)) {
      // The stored bytes are already protected: they go out again unchanged.
      transport->WithOutbound([&](SrtpSession&, const auto& transmit) {
        ring->HandleRtcp(compound, [&](std::span<const std::uint8_t> stored) { transmit(stored); });
        return true;
      });
    }
    // Only video senders pass the compound packet to their pli handler.
    if (track->video) {
      if (const auto pli = track->pli.load(std::memory_order_acquire)) pli->HandleRtcp(compound);
    }
  }
}

Description PeerConnection::Impl::BuildLocal(const LocalTransport& gathered) const {
  // Called under the mutex from OnGathered. Answering copies the template; offering starts an
  // actpass offer with one section per added track, in addTrack order.
  Description made = answer_template ? *answer_template : Description(Description::Type::Offer, Description::Role::ActPass);
  if (!answer_template) {
    for (const auto& media : local_media) made.addMedia(media);
  }
  made.setIceAttributes(gathered.ufrag, gathered.pwd);
  made.setFingerprint({"sha-256", transport->certificate().fingerprint()});
  // Gathered candidates that fail to parse are logged and left out of the description.
  for (const IceCandidate& candidate : gathered.candidates) {
    try {
      made.addCandidate(Candidate(candidate.line));
    } catch (const std::invalid_argument& error) {
      RtcDebug("local candidate not readable: {}", error.what());
    }
  }
  return made;
}

// Impl is made shared before MakeTransport runs, since the transport's callbacks take weak
// references to it.
PeerConnection::PeerConnection(Configuration config) : impl_(std::make_shared<Impl>(std::move(config))) {
  impl_->MakeTransport();
}

// Closing here stops the transport and every later event before the owner's callbacks go away.
PeerConnection::~PeerConnection() {
  close();
}

void PeerConnection::onStateChange(std::function<void(State)> callback) {
  impl_->SetHandler(&Impl::on_state, std::move(callback));
}

void PeerConnection::onLocalCandidate(std::function<void(Candidate)> callback) {
  impl_->SetHandler(&Impl::on_candidate, std::move(callback));
}

void PeerConnection::onGatheringStateChange(std::function<void(GatheringState)> callback) {
  impl_->SetHandler(&Impl::on_gathering, std::move(callback));
}

void PeerConnection::onTrack(std::function<void(std::shared_ptr<Track>)> callback) {
  impl_->SetHandler(&Impl::on_track, std::move(callback));
}

// Tracks may be added only before setLocalDescription and before a peer's offer is taken; each mid
// must be new.
std::shared_ptr<Track> PeerConnection::addTrack(Description::Media media) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->closed) throw std::logic_error("Peer connection is closed");
  if (impl_->negotiating) throw std::logic_error("Tracks are added before the offer is made");
  for (const auto& existing : impl_->local_media) {
    if (existing.mid() == media.mid()) throw std::invalid_argument("Duplicate media id: " + media.mid());
  }
  auto state =
      std::make_shared<TrackState>(media.mid(), media.type() == "video", true, media.direction(), impl_->transport);
  // The section is stored for BuildLocal, which adds it to the offer once gathering completes.
  impl_->local_media.push_back(std::move(media));
  impl_->tracks.push_back(state);
  return std::make_shared<Track>(state);
}

// Makes our offer only once and not after a peer's offer was taken; the description itself arrives
// later, through the Complete gathering event and localDescription().
void PeerConnection::setLocalDescription() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->closed || impl_->negotiating) return;
    impl_->negotiating = true;
  }
  impl_->gathering.store(GatheringState::InProgress);
  impl_->Emit(&Impl::on_gathering, GatheringState::InProgress);
  // true makes our ICE agent the controlling one.
  impl_->transport->Start(true);
}

void PeerConnection::setRemoteDescription(const Description& description) {
  RemoteTransport remote;
  // An offer makes us the answerer; an answer is taken only after an offer of ours and never while
  // answering.
  const bool answering = description.type() == Description::Type::Offer;
  std::vector<std::shared_ptr<TrackState>> adopted;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->closed) throw std::logic_error("Peer connection is closed");
    if (impl_->remote) throw std::logic_error("Remote description already set");
    if (answering && impl_->negotiating) throw std::logic_error("Got an offer while our own offer is pending");
    if (!answering && (!impl_->negotiating || impl_->answer_template)) {
      throw std::logic_error("Got an answer without an offer of ours");
    }
    if (description.type() == Description::Type::Unspec) throw std::invalid_argument("Description type unknown");
    // Every check throws before any member changes, so a refused description leaves the connection
    // as it was.
    if (!description.iceUfrag() || !description.icePwd() || !description.fingerprint()) {
      throw std::invalid_argument("Remote description lacks ICE credentials or a fingerprint");
    }
    remote.ufrag = *description.iceUfrag();
    remote.pwd = *description.icePwd();
    remote.fingerprint = {description.fingerprint()->algorithm, description.fingerprint()->value};
    // Candidates pass to the transport as SDP lines, and the transport parses them.
    for (const Candidate& candidate : description.candidates()) remote.candidates.push_back(candidate.sdpLine());
    for (int i = 0; i < description.mediaCount(); ++i) {
      // Removed sections contribute no SSRCs to the list the SRTP session admits.
      if (description.media(i).isRemoved()) continue;
      for (const Description::Ssrc& announced : description.media(i).ssrcs()) remote.ssrcs.push_back(announced.ssrc);
    }
    for (const Candidate& named : description.namedCandidates()) {
      RtcDebug("skipping the candidate at {}: names are not resolved", OutsideTextForLog(named.address()));
    }

    if (answering) {
      Description answer = MakeAnswer(description);
      // We answer "active" (DTLS client) to an actpass or passive offer.
      remote.dtls_client = answer.role() == Description::Role::Active;
      // Assumes offer and answer sections share indices, so answer.media(i) is the answer to
      // offered.
      for (int i = 0; i < description.mediaCount(); ++i) {
        const Description::Media& offered = description.media(i);
        if (offered.type() == "application") continue;
        auto state = std::make_shared<TrackState>(offered.mid(), offered.mid() == "video", false,
                                                  answer.media(i).direction(), impl_->transport);
        // A track for a removed section starts closed, so OnTransportState never opens it.
        if (offered.isRemoved()) state->closed.store(true);
        // Only the first announced SSRC of a section is stored on its track.
        if (!offered.ssrcs().empty()) state->announced_ssrc.store(offered.ssrcs().front().ssrc);
        state->inbound = std::make_unique<InboundTrack>(state->video, ClockRateOf(offered));
        adopted.push_back(state);
      }
      // Replaces the track list: answering uses only these receive tracks.
      impl_->tracks = adopted;
      impl_->answer_template = std::move(answer);
      impl_->negotiating = true;
    } else {
      // Their "active" makes us the DTLS server, "passive" the client.
      remote.dtls_client = description.role() == Description::Role::Passive;
      // Offering: a track whose mid the answer leaves out or marks removed is closed for good.
      for (const auto& track : impl_->tracks) {
        bool accepted = false;
        for (int i = 0; i < description.mediaCount(); ++i) {
          const Description::Media& answered = description.media(i);
          if (answered.mid() == track->mid && !answered.isRemoved()) accepted = true;
        }
        if (!accepted) track->closed.store(true);
      }
    }
    impl_->remote = description;
  }

  if (answering) {
    // One track event per section, in order, before ICE starts.
    std::function<void(std::shared_ptr<Track>)> on_track;
    {
      std::lock_guard lock(impl_->mutex);
      // The handler is copied under the lock and called outside it, so it may call back into the
      // connection.
      on_track = impl_->on_track;
    }
    for (const auto& state : adopted) {
      if (on_track) on_track(std::make_shared<Track>(state));
    }
    impl_->gathering.store(GatheringState::InProgress);
    impl_->Emit(&Impl::on_gathering, GatheringState::InProgress);
    // false makes our ICE agent the controlled one, and ICE starts only after every track event
    // has fired.
    impl_->transport->Start(false);
  }
  // SetRemote only stores the parameters; they take effect once the ICE agent exists, whichever
  // comes first.
  impl_->transport->SetRemote(std::move(remote));
}

// Empty until gathering completes.
std::optional<Description> PeerConnection::localDescription() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->local;
}

std::optional<std::pair<Candidate, Candidate>> PeerConnection::getSelectedCandidatePair() {
  // The transport answers only on the loop thread, so from any other thread this is empty; a line
  // that fails to parse also gives an empty result.
  const auto pair = impl_->transport->SelectedPair();
  if (!pair) return std::nullopt;
  try {
    return std::make_pair(Candidate(pair->first), Candidate(pair->second));
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

PeerConnection::State PeerConnection::state() const {
  return impl_->state.load();
}

PeerConnection::GatheringState PeerConnection::gatheringState() const {
  return impl_->gathering.load();
}

void PeerConnection::close() {
  std::function<void(State)> on_state;
  {
    std::lock_guard lock(impl_->mutex);
    // A second call returns here, so Closed is reported at most once by close().
    if (impl_->closed) return;
    impl_->closed = true;
    // Copied now because Emit refuses to call anything once closed is set.
    on_state = impl_->on_state;
    for (const auto& track : impl_->tracks) {
      track->closed.store(true);
      track->open.store(false);
    }
  }
  // Closing the transport stops its events; OwnerFailed and the tracks see closed already set.
  impl_->transport->Close();
  // Closed is the last event, delivered here; no other starts from now on.
  if (impl_->state.exchange(State::Closed) != State::Closed && on_state) on_state(State::Closed);
}

}  // namespace lomund::rtc
