/*
 * Implements PeerLink over an rtc::PeerConnection. Handlers registered on the connection and its
 * tracks hold only a weak reference to a shared LinkRecord. Each one marks itself with Running,
 * copies the owner's callback under the record's lock and calls it without holding that lock. An
 * offerer is built by the constructor followed by AddTracks, which adds send-only tracks and
 * starts the local description. An answerer gets its tracks from the remote offer through
 * AdoptTrack. Close clears every callback, waits for running handlers unless it is called from
 * inside one, and then closes the connection.
 */
#include "lomund/transport/peer_link.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "lomund/big_endian.h"
#include "lomund/log.h"
#include "lomund/log_rate_limit.h"
#include "lomund/rtc/configuration.h"
#include "lomund/rtc/description.h"
#include "lomund/rtc/ice_server.h"
#include "lomund/rtc/log.h"
#include "lomund/rtc/peer_connection.h"
#include "lomund/rtc/pli_handler.h"
#include "lomund/rtc/rtcp_nack_responder.h"
#include "lomund/rtc/track.h"
#include "lomund/transport/ice_presets.h"
#include "lomund/transport/rtp_ids.h"
#include "peer_link_parts.h"

namespace lomund::transport {
namespace {

// Given to every RtcpNackResponder this file creates, on both video and audio tracks.
constexpr std::size_t kNackPackets = 512;
// The fmtp line announced with the offerer's H.264 payload type.
constexpr char kVideoFmtp[] = "profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1";

// Nesting depth of link callbacks on this thread: Close from inside one must
// not wait for itself.
thread_local int callback_depth = 0;

// What the link's handlers on the connection and its tracks reach, through a
// weak reference, so they outlive neither the link nor its Close.
struct LinkRecord {
  // Guards the handler slots and local_description, and is the mutex that idle waits with.
  std::mutex mutex;
  std::condition_variable idle;
  // Raised and lowered only by Running; Close waits for it to reach zero.
  int running = 0;  // handlers running now, on any thread

  // Guarded by mutex.
  std::string local_description;
  // The latest gathered SDP is kept so an OnLocalDescription registered later is called with it at
  // once.
  std::function<void(const std::string&)> on_local_description;
  std::function<void(PeerState)> on_state_change;
  std::function<void(PacketView)> on_video_packet;
  std::function<void(PacketView)> on_audio_packet;
  std::function<void()> on_keyframe_request;
  std::function<void(PacketView)> on_rtcp_packet;

  // Written by the connection's state handler and read lock-free by State().
  std::atomic<PeerState> state{PeerState::connecting};
  // Set once by Close; StoreHandler and OnLocalDescription refuse to install callbacks after that.
  std::atomic<bool> closed{false};
  // Offerer: set while constructing and fixed. Answerer: published by the
  // track event (any thread), read by RequestKeyframe.
  std::atomic<std::shared_ptr<rtc::Track>> video;
  std::atomic<std::shared_ptr<rtc::Track>> audio;
};

// Marks a handler as running for Close to wait on.
class Running {
 public:
  // Counts the handler in the record and on this thread. The thread count lets Close, called from
  // within a handler, skip a wait that could never end while that handler itself is still running.
  explicit Running(LinkRecord& record) : record_(record) {
    std::lock_guard lock(record_.mutex);
    ++record_.running;
    ++callback_depth;
  }
  ~Running() {
    --callback_depth;
    std::lock_guard lock(record_.mutex);
    // Only the last handler to finish wakes Close.
    if (--record_.running == 0) record_.idle.notify_all();
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  LinkRecord& record_;
};

// A copy of one of the owner's handlers, taken under the record's lock so it
// can be called without holding it.
template <typename Handler>
Handler CopyHandler(LinkRecord& record, Handler LinkRecord::*handler) {
  // The handler is copied under the lock so it cannot race Close clearing it. It is called outside
  // the lock so the owner may call back into the link without deadlocking on the non-recursive
  // mutex.
  std::lock_guard lock(record.mutex);
  return record.*handler;
}

// Sets one of the owner's handlers, unless the link is closed.
template <typename Handler>
void StoreHandler(LinkRecord& record, Handler LinkRecord::*handler, Handler callback) {
  std::lock_guard lock(record.mutex);
  // After Close a new callback is dropped, so nothing can be installed once Close has cleared the
  // slots.
  if (!record.closed) record.*handler = std::move(callback);
}

class Link final : public PeerLink {
 public:
  Link(const PeerConfig& config, bool offerer);
  ~Link() override;

  void AddTracks(const TrackSetup& setup);

  void OnLocalDescription(std::function<void(const std::string&)> callback) override;
  void OnStateChange(std::function<void(PeerState)> callback) override;
  void OnVideoPacket(std::function<void(PacketView)> callback) override;
  void OnAudioPacket(std::function<void(PacketView)> callback) override;
  void OnKeyframeRequest(std::function<void()> callback) override;
  void OnRtcpPacket(std::function<void(PacketView)> callback) override;
  void SetRemoteDescription(const std::string& sdp) override;
  std::size_t SendVideoPackets(std::span<const PacketView> packets) override;
  std::size_t SendAudioPackets(std::span<const PacketView> packets) override;
  bool SendRtcp(PacketView packet) override;
  bool RequestKeyframe() override;
  std::chrono::nanoseconds RoundTrip() const override;
  PeerState State() const override;
  std::uint32_t RemoteAudioRate() const override;
  std::uint32_t RemoteAudioChannels() const override;
  std::uint64_t ResentPackets() const override;
  void Close() override;

 private:
  // Builds the ICE configuration from the PeerConfig.
  static rtc::Configuration MakeConfiguration(const PeerConfig& config);
  // Returns the track's NACK responder.
  static std::shared_ptr<rtc::RtcpNackResponder> AttachHandlers(const std::weak_ptr<LinkRecord>& weak,
                                                                rtc::Track& track, bool video);
  static void AdoptTrack(const std::weak_ptr<LinkRecord>& weak, std::shared_ptr<rtc::Track> track);
  bool Send(rtc::Track* track, PacketView packet);
  std::size_t SendMany(rtc::Track* track, std::span<const PacketView> packets);

  const bool offerer_;
  std::shared_ptr<LinkRecord> record_ = std::make_shared<LinkRecord>();
  // Created in the constructor's initialiser list from MakeConfiguration.
  std::shared_ptr<rtc::PeerConnection> connection_;
  // The offerer's tracks, fixed at construction: sends read them without a lock.
  std::shared_ptr<rtc::Track> video_;
  std::shared_ptr<rtc::Track> audio_;
  // Their NACK responders, for the count of packets resent.
  std::shared_ptr<rtc::RtcpNackResponder> video_nack_;
  std::shared_ptr<rtc::RtcpNackResponder> audio_nack_;
  // For the offerer this starts as its own audio setup. SetRemoteDescription may then replace it
  // with the peer's rtpmap values.
  RemoteAudio remote_audio_;
};

rtc::Configuration Link::MakeConfiguration(const PeerConfig& config) {
  rtc::Configuration made;
  // Policy 1 returns before any server is added, so only host candidates can be gathered.
  if (config.policy == 1) {
    LOMUND_LOG_INFO("ice policy=host");
    return made;
  }
  for (const IceServerEntry& entry : config.servers) {
    try {
      rtc::IceServer server(entry.url);
      // Credentials are set only with a username; a password given without one is ignored.
      if (!entry.username.empty()) {
        server.username = entry.username;
        server.password = entry.password;
      }
      made.iceServers.push_back(std::move(server));
      LOMUND_LOG_INFO("ice server {}", DescribeIceServer(entry));
    } catch (const std::exception& error) {
      // A server that fails to parse is skipped and the rest are kept.
      LOMUND_LOG_WARN("ignoring ice server {}: {}", DescribeIceServer(entry), error.what());
    }
  }
  // Policy 2 keeps the servers but restricts the connection to relayed candidates.
  if (config.policy == 2) {
    made.iceTransportPolicy = rtc::TransportPolicy::Relay;
    LOMUND_LOG_INFO("ice policy=relay");
  }
  return made;
}

Link::Link(const PeerConfig& config, bool offerer)
    : offerer_(offerer), connection_(std::make_shared<rtc::PeerConnection>(MakeConfiguration(config))) {
  std::weak_ptr<LinkRecord> weak = record_;
  // The connection's handlers hold the connection only weakly, so the connection never keeps
  // itself alive through its own callbacks.
  std::weak_ptr<rtc::PeerConnection> weak_connection = connection_;
  connection_->onStateChange([weak, weak_connection](rtc::PeerConnection::State library_state) {
    auto record = weak.lock();
    if (!record) return;
    Running running(*record);
    const PeerState state = ToPeerState(library_state);
    // The state is stored before the owner is told, so State() called from the callback already
    // returns the new value.
    record->state.store(state);
    LOMUND_LOG_INFO("{}", PeerStateName(state));
    if (state == PeerState::connected) {
      if (auto connection = weak_connection.lock()) {
        if (const auto pair = connection->getSelectedCandidatePair()) {
          LOMUND_LOG_INFO("connected {} -> {}", CandidateTypeName(pair->first.type()),
                          CandidateTypeName(pair->second.type()));
        }
      }
    }
    if (const auto callback = CopyHandler(*record, &LinkRecord::on_state_change)) callback(state);
  });
  connection_->onLocalCandidate([](rtc::Candidate candidate) {
    LOMUND_LOG_DEBUG("gathered a {} candidate", CandidateTypeName(candidate.type()));
  });
  connection_->onGatheringStateChange([weak, weak_connection](rtc::PeerConnection::GatheringState gathering) {
    // Only the Complete event matters: the description is passed on once, with every candidate
    // gathered.
    if (gathering != rtc::PeerConnection::GatheringState::Complete) return;
    auto record = weak.lock();
    auto connection = weak_connection.lock();
    if (!record || !connection) return;
    Running running(*record);
    const std::optional<rtc::Description> local = connection->localDescription();
    if (!local) {
      LOMUND_LOG_WARN("ice gathered, no local description");
      return;
    }
    const std::string sdp = local->generateSdp();
    LOMUND_LOG_DEBUG("gathering complete - local description is an {} with {} candidates", local->typeString(),
                     CountCandidates(sdp));
    std::function<void(const std::string&)> callback;
    {
      // Storing the SDP and reading the callback happen under one lock with OnLocalDescription.
      // Whichever side runs second delivers the SDP, so the owner gets it exactly once.
      std::lock_guard lock(record->mutex);
      record->local_description = sdp;
      callback = record->on_local_description;
    }
    if (callback) callback(sdp);
  });
  // An answerer learns its tracks only here, from the remote offer.
  connection_->onTrack([weak](std::shared_ptr<rtc::Track> track) { AdoptTrack(weak, std::move(track)); });
}

Link::~Link() {
  // Close runs first, so no handler can be inside the owner while the link's references are
  // dropped.
  Close();
  video_.reset();
  audio_.reset();
  // The record's copies are cleared as well, so every track reference is gone before the
  // connection is released.
  record_->video.store(nullptr);
  record_->audio.store(nullptr);
  connection_.reset();
}

// Called once, for an offerer only. The video track is always added and the audio track only when
// hasAudio is set. setLocalDescription comes last so the offer covers both tracks; its SDP reaches
// the owner when gathering completes.
void Link::AddTracks(const TrackSetup& setup) {
  std::weak_ptr<LinkRecord> weak = record_;
  rtc::Description::Video video("video", rtc::Description::Direction::SendOnly);
  video.addH264Codec(setup.videoPayloadType, kVideoFmtp);
  video.addSSRC(kVideoSsrc, std::string(kVideoCname));
  video_ = connection_->addTrack(video);
  // Published in the record too, because RequestKeyframe and RoundTrip read the video track from
  // there for both roles.
  record_->video.store(video_);
  video_nack_ = AttachHandlers(weak, *video_, true);

  if (setup.hasAudio) {
    rtc::Description::Audio audio("audio", rtc::Description::Direction::SendOnly);
    audio.addAudioCodec(setup.audioPayloadType, "mpeg4-generic", AacFmtp(setup));
    audio.addSSRC(kAudioSsrc, std::string(kAudioCname));
    audio_ = connection_->addTrack(audio);
    record_->audio.store(audio_);
    audio_nack_ = AttachHandlers(weak, *audio_, false);
    // The offerer's own rate and channel count, used until a remote answer replaces them.
    remote_audio_ = {setup.sampleRate, setup.channels};
  }
  connection_->setLocalDescription();
}

std::shared_ptr<rtc::RtcpNackResponder> Link::AttachHandlers(const std::weak_ptr<LinkRecord>& weak,
                                                             rtc::Track& track, bool video) {
  auto responder = std::make_shared<rtc::RtcpNackResponder>(kNackPackets);
  // The NACK responder is chained first. Video tracks then get a PliHandler, which turns the
  // peer's keyframe requests into on_keyframe_request.
  track.chainMediaHandler(responder);
  // Audio tracks get no keyframe handling.
  if (!video) return responder;
  track.chainMediaHandler(std::make_shared<rtc::PliHandler>([weak] {
    auto record = weak.lock();
    if (!record) return;
    Running running(*record);
    const auto callback = CopyHandler(*record, &LinkRecord::on_keyframe_request);
    if (!callback) return;
    LOMUND_LOG_DEBUG("remote asked for a keyframe");
    callback();
  }));
  return responder;
}

// A track whose mid is "video" is treated as video; every other mid, including an empty one, is
// treated as audio.
void Link::AdoptTrack(const std::weak_ptr<LinkRecord>& weak, std::shared_ptr<rtc::Track> track) {
  auto record = weak.lock();
  if (!record) return;
  Running running(*record);
  const std::string mid = track->mid();
  const bool video = mid == "video";
  LOMUND_LOG_INFO("remote track '{}'", mid);
  (video ? record->video : record->audio).store(track);
  // The returned responder is discarded here, so ResentPackets counts only the offerer's tracks.
  AttachHandlers(weak, *track, video);
  track->onMessage([weak, video](std::span<const std::uint8_t> packet) {
    auto locked = weak.lock();
    if (!locked) return;
    Running running(*locked);
    const auto callback =
        CopyHandler(*locked, video ? &LinkRecord::on_video_packet : &LinkRecord::on_audio_packet);
    // Packets reach the owner as a span into the library's buffer, valid only during the call.
    if (callback) callback(packet);
  });
  // Bundled, every track hears the whole of the peer's RTCP: one hands it on.
  if (!video) return;
  track->onRtcp([weak](std::span<const std::uint8_t> compound) {
    auto locked = weak.lock();
    if (!locked) return;
    Running running(*locked);
    if (const auto callback = CopyHandler(*locked, &LinkRecord::on_rtcp_packet)) callback(compound);
  });
}

void Link::OnLocalDescription(std::function<void(const std::string&)> callback) {
  std::string known;
  {
    std::lock_guard lock(record_->mutex);
    // Ignored after Close, like the other setters.
    if (record_->closed) return;
    record_->on_local_description = callback;
    known = record_->local_description;
  }
  // Called outside the lock, and only when a description was already gathered.
  if (!known.empty() && callback) callback(known);
}

void Link::OnStateChange(std::function<void(PeerState)> callback) {
  StoreHandler(*record_, &LinkRecord::on_state_change, std::move(callback));
}

void Link::OnVideoPacket(std::function<void(PacketView)> callback) {
  StoreHandler(*record_, &LinkRecord::on_video_packet, std::move(callback));
}

void Link::OnAudioPacket(std::function<void(PacketView)> callback) {
  StoreHandler(*record_, &LinkRecord::on_audio_packet, std::move(callback));
}

void Link::OnKeyframeRequest(std::function<void()> callback) {
  StoreHandler(*record_, &LinkRecord::on_keyframe_request, std::move(callback));
}

void Link::OnRtcpPacket(std::function<void(PacketView)> callback) {
  StoreHandler(*record_, &LinkRecord::on_rtcp_packet, std::move(callback));
}

void Link::SetRemoteDescription(const std::string& sdp) {
  // An offerer takes the text as an answer and an answerer takes it as an offer.
  const rtc::Description description(sdp, offerer_ ? rtc::Description::Type::Answer : rtc::Description::Type::Offer);
  // Read before the connection sees the description. If the channel count throws, the exception
  // leaves here and the connection never receives the description.
  ReadRemoteAudio(description, remote_audio_);
  connection_->setRemoteDescription(description);
}

bool Link::Send(rtc::Track* track, PacketView packet) {
  // An empty packet, a missing track or a track that is not yet open all return false without
  // calling the library.
  if (track == nullptr || packet.empty() || !track->isOpen()) return false;
  try {
    return track->send(packet);
  } catch (const std::exception& error) {
    LOMUND_LOG_DEBUG("send failed: {}", error.what());
    return false;
  }
}

std::size_t Link::SendMany(rtc::Track* track, std::span<const PacketView> packets) {
  if (track == nullptr || !track->isOpen()) return 0;
  try {
    // Returns the library's count of packets sent; 0 when the track is missing, closed or throws.
    return track->sendMany(packets);
  } catch (const std::exception& error) {
    LOMUND_LOG_DEBUG("send failed: {}", error.what());
    return 0;
  }
}

std::size_t Link::SendVideoPackets(std::span<const PacketView> packets) {
  // An answerer has no video_, so this returns 0.
  return SendMany(video_.get(), packets);
}

std::size_t Link::SendAudioPackets(std::span<const PacketView> packets) {
  return SendMany(audio_.get(), packets);
}

bool Link::SendRtcp(PacketView packet) {
  // A compound goes out on the track of the SSRC that sends it, whose NACK
  // responder learns the round-trip time from the reports answering it.
  constexpr std::size_t kSenderSsrcAt = 4;
  // The sender SSRC sits in bytes 4 to 7 of the first RTCP packet. Example: a 28-byte report whose
  // bytes 4..7 equal kAudioSsrc goes on the audio track. Anything shorter than 8 bytes, or sent
  // when there is no audio track, goes on video.
  const bool audio =
      audio_ && packet.size() >= kSenderSsrcAt + 4 && ReadBigEndian32(packet.subspan(kSenderSsrcAt, 4)) == kAudioSsrc;
  return Send(audio ? audio_.get() : video_.get(), packet);
}

bool Link::RequestKeyframe() {
  // Read from the record so this works for an answerer, whose video track arrived through
  // AdoptTrack.
  const std::shared_ptr<rtc::Track> video = record_->video.load();
  if (!video || !video->isOpen()) return false;
  try {
    return video->requestKeyframe();
  } catch (const std::exception& error) {
    LOMUND_LOG_DEBUG("keyframe request failed: {}", error.what());
    return false;
  }
}

std::chrono::nanoseconds Link::RoundTrip() const {
  const std::shared_ptr<rtc::Track> video = record_->video.load();
  // Falls back to the library's default round trip until a video track exists.
  return video ? video->roundTripTime() : rtc::Track::kDefaultRoundTripTime;
}

PeerState Link::State() const {
  return record_->state.load();
}

std::uint32_t Link::RemoteAudioRate() const {
  return remote_audio_.rate;
}

std::uint32_t Link::RemoteAudioChannels() const {
  return remote_audio_.channels;
}

std::uint64_t Link::ResentPackets() const {
  std::uint64_t resent = 0;
  // An answerer has no responders, so the count is 0.
  for (const auto& responder : {video_nack_, audio_nack_}) {
    if (responder) resent += responder->resent();
  }
  return resent;
}

void Link::Close() {
  // The exchange makes Close idempotent. A second call returns at once without waiting for
  // handlers.
  if (record_->closed.exchange(true)) return;
  {
    std::unique_lock lock(record_->mutex);
    record_->on_local_description = nullptr;
    record_->on_state_change = nullptr;
    record_->on_video_packet = nullptr;
    record_->on_audio_packet = nullptr;
    record_->on_keyframe_request = nullptr;
    record_->on_rtcp_packet = nullptr;
    // A handler already past its copy may still be calling the owner: wait,
    // unless this is one of them.
    if (callback_depth == 0) record_->idle.wait(lock, [&] { return record_->running == 0; });
  }
  try {
    // The connection is closed only after no handler can still reach the owner; errors from close
    // are only logged.
    connection_->close();
  } catch (const std::exception& error) {
    LOMUND_LOG_DEBUG("close: {}", error.what());
  }
}

}  // namespace

std::string_view PeerStateName(PeerState state) {
  switch (state) {
    case PeerState::connecting: return "connecting";
    case PeerState::connected: return "connected";
    case PeerState::failed: return "failed";
    case PeerState::closed: return "closed";
  }
  // Reached only for a value outside the enum.
  return "?";
}

std::unique_ptr<PeerLink> CreateOfferer(const PeerConfig& config, const TrackSetup& setup) {
  auto link = std::make_unique<Link>(config, true);
  // Tracks are added after construction, so the connection's handlers are already in place when
  // setLocalDescription starts gathering.
  link->AddTracks(setup);
  return link;
}

std::unique_ptr<PeerLink> CreateAnswerer(const PeerConfig& config) {
  // No tracks are added; they come from the peer's offer.
  return std::make_unique<Link>(config, false);
}

void InitialiseTransportLogging() {
  // The library logs only at Warning and above. Fatal, Error and Warning go to a rate-limited
  // warning keyed by the message text, and anything else goes to debug.
  rtc::InitLogger(rtc::LogLevel::Warning, [](rtc::LogLevel level, std::string message) {
    switch (level) {
      case rtc::LogLevel::Fatal:
      case rtc::LogLevel::Error:
      case rtc::LogLevel::Warning:
        // The layer does not say which link a message is about: each kind
        // of message has a budget of its own, so that one link's flood of
        // one kind hides no other kind.
        LOMUND_LOG_WARN_LIMITED_FOR(message, "rtc: {}", message);
        break;
      default:
        LOMUND_LOG_DEBUG("rtc: {}", message);
        break;
    }
  });
}

}  // namespace lomund::transport
