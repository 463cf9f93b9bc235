/*
 * Admits browser viewers to a share over WebRTC. Signalling callbacks announce peers, which are
 * offered at once, let in through the allowlist, or held in a capped waiting list until
 * AdmitPending or Deny decides. Each admitted viewer gets an offering link and a PeerSender, kept
 * in viewers_ by peer id under mutex_. Link and signalling callbacks only flag a viewer as gone;
 * Sweep, run from the GUI thread, removes flagged viewers, stops their senders, closes their links
 * and refreshes the smoothed rates Viewers reports.
 */
#include "lomund/session/share_session.h"

#include <cmath>
#include <exception>
#include <utility>

#include "lomund/log.h"
#include "lomund/log_rate_limit.h"

namespace lomund::session {

namespace {

// UpdateRates samples a viewer only once at least this long has passed since its last sample, so
// each sample covers a second or more.
constexpr std::int64_t kRateSampleMs = 1000;
// Each waiting viewer is a question to the user: beyond this many, newcomers
// are turned away.
constexpr std::size_t kMaxPending = 16;
// A sample taken dt seconds after the last one moves the rate by 1 - e^(-dt/5) of the gap.
constexpr double kRateTimeConstantSeconds = 5.0;

// Name for logs: the display name, or the user id when no display name was given.
const std::string& ShownName(const transport::PeerIdentity& identity) {
  return identity.displayName.empty() ? identity.userId : identity.displayName;
}

}  // namespace

// Held by shared ownership: the link's state callback reaches it through a
// weak reference, so a viewer swept on the GUI thread is never freed under a
// running callback or answer.
struct ShareSession::Viewer {
  // Both sample fields start at admission, so the first rate sample counts the bytes sent since
  // the viewer was admitted.
  Viewer(const transport::PeerIdentity& identity, bool allowlisted_now, Clock::time_point now)
      : user_id(identity.userId),
        display_name(identity.displayName),
        allowlisted(allowlisted_now),
        admitted_at(now),
        last_sample_time(now) {}

  // The sender is declared after the link so it stops before the link closes.
  std::unique_ptr<transport::PeerLink> link;
  std::unique_ptr<PeerSender> sender;
  // Set from link and signalling callbacks and from Disconnect, on any thread; only Sweep reads it
  // and removes flagged viewers.
  std::atomic<bool> gone{false};
  std::string user_id;
  std::string display_name;
  bool allowlisted;
  Clock::time_point admitted_at;
  Clock::time_point last_sample_time;
  // Sender byte count at the last rate sample; the next sample uses the difference from it.
  std::uint64_t last_sample_bytes = 0;
  // Smoothed rate rounded to whole kbit/s, as shown by Viewers.
  std::uint32_t kbps = 0;
  double smoothed_rate = 0.0;
};

// With no earlier rate (0) or no elapsed time the sample is taken as is. Example: previous 1000,
// sample 2000, dt 1000 ms: weight = 1 - e^(-0.2) ≈ 0.181, result ≈ 1181.
double SmoothRate(double previous, double sample, std::int64_t dt_ms) {
  if (previous <= 0.0 || dt_ms <= 0) return sample;
  const double weight = 1.0 - std::exp(-(static_cast<double>(dt_ms) / 1000.0) / kRateTimeConstantSeconds);
  return previous + weight * (sample - previous);
}

ShareSession::ShareSession(transport::SignalClient* signal, daemon::FrameBus* frames, daemon::AudioBus* audio,
                           transport::PeerConfig peer_config, transport::TrackSetup tracks,
                           std::uint32_t audio_clock_rate, ShareSessionOptions options)
    : signal_(signal),
      frames_(frames),
      audio_(audio),
      peer_config_(std::move(peer_config)),
      tracks_(std::move(tracks)),
      audio_clock_rate_(audio_clock_rate),
      options_(std::move(options)) {}

ShareSession::~ShareSession() { Stop(); }

void ShareSession::Start() {
  // The exchange makes a repeated Start a no-op, so the signal callbacks are registered once per
  // started period.
  if (started_.exchange(true)) return;
  signal_->OnPeer([this](const std::string& peer, const transport::PeerIdentity& identity) { OnPeer(peer, identity); });
  signal_->OnPeerGone([this](const std::string& peer) { MarkGone(peer); });
  signal_->OnAnswer([this](const std::string& peer, const std::string& sdp) { OnAnswer(peer, sdp); });
}

void ShareSession::Stop() {
  // Only the call that flips started_ from true proceeds; the flip also makes a concurrent Admit
  // drop its new viewer.
  if (!started_.exchange(false)) return;
  std::map<std::string, std::shared_ptr<Viewer>> stopping;
  {
    std::lock_guard lock(mutex_);
    // Viewers are moved out under the lock and shut down after it is released, so stopping senders
    // and closing links never runs under mutex_.
    stopping.swap(viewers_);
  }
  for (auto& [peer, viewer] : stopping) {
    viewer->sender->Stop();
    viewer->link->Close();
  }
  LOMUND_LOG_INFO("admitted={} departed={}", admitted_.load(), departed_.load());
}

void ShareSession::OnPeer(const std::string& peer, const transport::PeerIdentity& identity) {
  // Without asking, every announced peer is offered at once; allowlist and waiting list are
  // bypassed.
  if (!options_.ask_before_admitting) {
    Admit(peer, identity, false);
    return;
  }
  bool allowlisted = false;
  bool refused = false;
  {
    std::lock_guard lock(mutex_);
    // An empty user id never matches the allowlist.
    allowlisted = !identity.userId.empty() && allowlist_.contains(identity.userId);
    // Only a peer not already waiting is refused at the cap: with 16 waiting, a new 17th peer is
    // denied, while one of the 16 announcing again has its identity replaced and is reported
    // pending again.
    refused = !allowlisted && !pending_.contains(peer) && pending_.size() >= kMaxPending;
    if (!allowlisted && !refused) pending_[peer] = identity;
  }
  if (allowlisted) {
    LOMUND_LOG_INFO("peer={} allowlisted id={}", peer, ShownName(identity));
    Admit(peer, identity, true);
    return;
  }
  if (refused) {
    LOMUND_LOG_INFO("peer={} refused, {} already waiting", peer, kMaxPending);
    signal_->Deny(peer);
    return;
  }
  LOMUND_LOG_INFO("peer={} pending", peer);
  // Called outside mutex_, so the callback may call AdmitPending or Deny, which take it.
  if (options_.on_viewer_pending) options_.on_viewer_pending(peer, identity);
}

void ShareSession::Admit(const std::string& peer, const transport::PeerIdentity& identity, bool allowlisted) {
  // Checked early so no link is built after Stop; the check under the lock below covers a Stop
  // that lands while the link is being made.
  if (!started_.load()) return;
  auto viewer = std::make_shared<Viewer>(identity, allowlisted, Clock::now());
  try {
    viewer->link = transport::CreateOfferer(peer_config_, tracks_);
  } catch (const std::exception& error) {
    LOMUND_LOG_WARN_LIMITED_FOR(peer, "peer={} CreateOfferer failed: {}", peer, error.what());
    return;
  }
  viewer->sender = std::make_unique<PeerSender>(viewer->link.get(), frames_, audio_, audio_clock_rate_, delivery_);

  viewer->link->OnLocalDescription([this, peer](const std::string& sdp) {
    if (!signal_->SendOffer(peer, sdp)) LOMUND_LOG_WARN_LIMITED_FOR(peer, "peer={} SendOffer failed", peer);
  });
  viewer->link->OnKeyframeRequest([this] { RequestKeyframe(); });
  // The state callback holds only a weak reference, so it never keeps a swept viewer alive.
  viewer->link->OnStateChange([this, peer, weak = std::weak_ptr<Viewer>(viewer)](transport::PeerState state) {
    OnStateChange(weak, peer, state);
  });

  {
    std::lock_guard lock(mutex_);
    // A Stop that came in meanwhile has already taken the viewers: this one is
    // dropped (after the lock) rather than left running after it.
    if (!started_.load()) return;
    // A viewer already under that id is replaced and released here, under the lock.
    viewers_[peer] = viewer;
    viewer.reset();
  }
  // Counted only for viewers actually stored, not for ones dropped by a concurrent Stop.
  admitted_.fetch_add(1);
  LOMUND_LOG_INFO("peer={} offering", peer);
}

void ShareSession::OnStateChange(const std::weak_ptr<Viewer>& weak, const std::string& peer,
                                 transport::PeerState state) {
  const std::shared_ptr<Viewer> viewer = weak.lock();
  if (viewer == nullptr) return;
  switch (state) {
    case transport::PeerState::connected:
      // Media starts only once the link connects; the keyframe request gives the new viewer a
      // decodable picture without waiting for the next regular keyframe.
      viewer->sender->Start();
      RequestKeyframe();
      LOMUND_LOG_INFO("peer={} connected", peer);
      break;
    case transport::PeerState::failed:
    case transport::PeerState::closed:
      // Only flagged here, on the link's thread; Sweep does the removal.
      viewer->gone.store(true);
      break;
    case transport::PeerState::connecting:
      break;
  }
}

void ShareSession::RequestKeyframe() const {
  if (options_.on_keyframe_request) options_.on_keyframe_request();
}

// An unknown or already decided peer is ignored. The entry is taken out under the lock, and Admit,
// which takes mutex_ itself, runs after it is released.
void ShareSession::AdmitPending(const std::string& peer) {
  transport::PeerIdentity identity;
  {
    std::lock_guard lock(mutex_);
    const auto found = pending_.find(peer);
    if (found == pending_.end()) return;
    identity = std::move(found->second);
    pending_.erase(found);
  }
  Admit(peer, identity, false);
}

void ShareSession::Deny(const std::string& peer) {
  {
    std::lock_guard lock(mutex_);
    // Only waiting peers can be denied; any other peer gets no Deny.
    if (pending_.erase(peer) == 0) return;
  }
  LOMUND_LOG_INFO("peer={} denied", peer);
  signal_->Deny(peer);
}

// Covers waiting and admitted peers alike: the waiting entry is erased, an admitted viewer is only
// flagged for the next Sweep, and either way the signal server is told to deny the peer.
void ShareSession::Disconnect(const std::string& peer) {
  bool found = false;
  {
    std::lock_guard lock(mutex_);
    found = pending_.erase(peer) != 0;
    if (const auto viewer = viewers_.find(peer); viewer != viewers_.end()) {
      viewer->second->gone.store(true);
      found = true;
    }
  }
  if (!found) return;
  LOMUND_LOG_INFO("peer={} removed", peer);
  signal_->Deny(peer);
}

// The signal server reported the peer gone, so no Deny is sent back; an admitted viewer is only
// flagged for Sweep.
void ShareSession::MarkGone(const std::string& peer) {
  bool was_pending = false;
  {
    std::lock_guard lock(mutex_);
    was_pending = pending_.erase(peer) != 0;
    if (const auto viewer = viewers_.find(peer); viewer != viewers_.end()) viewer->second->gone.store(true);
  }
  if (was_pending) LOMUND_LOG_INFO("peer={} left while waiting", peer);
}

// The viewer is held through a shared_ptr copy, so the remote description is applied outside
// mutex_ and the viewer stays alive if Sweep removes it meanwhile.
void ShareSession::OnAnswer(const std::string& peer, const std::string& sdp) {
  std::shared_ptr<Viewer> viewer;
  {
    std::lock_guard lock(mutex_);
    const auto found = viewers_.find(peer);
    if (found == viewers_.end()) {
      LOMUND_LOG_DEBUG("peer={} answer after departure", peer);
      return;
    }
    viewer = found->second;
  }
  try {
    viewer->link->SetRemoteDescription(sdp);
  } catch (const std::exception& error) {
    // A bad answer is only logged; the viewer stays in viewers_ until something flags it gone.
    LOMUND_LOG_WARN_LIMITED_FOR(peer, "peer={} SetRemoteDescription failed: {}", peer, error.what());
  }
}

void ShareSession::Sweep() {
  std::vector<std::shared_ptr<Viewer>> removed;
  {
    std::lock_guard lock(mutex_);
    for (auto viewer = viewers_.begin(); viewer != viewers_.end();) {
      if (!viewer->second->gone.load()) {
        ++viewer;
        continue;
      }
      LOMUND_LOG_INFO("peer={} gone", viewer->first);
      // Moved out under the lock; each sender is stopped before its link is closed, after the lock
      // is released.
      removed.push_back(std::move(viewer->second));
      viewer = viewers_.erase(viewer);
    }
  }
  // UpdateRates takes mutex_ itself, so it runs after the lock above is released.
  UpdateRates();
  for (const std::shared_ptr<Viewer>& viewer : removed) {
    viewer->sender->Stop();
    viewer->link->Close();
    departed_.fetch_add(1);
  }
}

void ShareSession::UpdateRates() { UpdateRates(Clock::now()); }

void ShareSession::UpdateRates(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  for (auto& [peer, viewer] : viewers_) {
    if (viewer->sender == nullptr) continue;
    const std::int64_t dt_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - viewer->last_sample_time).count();
    if (dt_ms < kRateSampleMs) continue;
    const std::uint64_t bytes = viewer->sender->bytes();
    // Bytes times 8 over milliseconds gives kbit/s: 250000 bytes in 2000 ms is 250000 * 8 / 2000 =
    // 1000 kbps.
    const auto sample = static_cast<std::uint32_t>((bytes - viewer->last_sample_bytes) * 8 /
                                                   static_cast<std::uint64_t>(dt_ms));
    viewer->smoothed_rate = SmoothRate(viewer->smoothed_rate, sample, dt_ms);
    // Adding 0.5 before truncating rounds to the nearest kbps.
    viewer->kbps = static_cast<std::uint32_t>(viewer->smoothed_rate + 0.5);
    viewer->last_sample_bytes = bytes;
    viewer->last_sample_time = now;
  }
}

// Applies to peers announced after this; peers already waiting or admitted are not rechecked. The
// old set, swapped into ids, is freed after the lock is released.
void ShareSession::SetAllowlist(std::set<std::string> ids) {
  {
    std::lock_guard lock(mutex_);
    allowlist_.swap(ids);
  }
}

// A snapshot in peer-id order, including viewers flagged gone but not yet swept; seconds_connected
// counts from admission, not from connection, and kbps is the value from the last UpdateRates.
std::vector<ViewerInfo> ShareSession::Viewers() const {
  const Clock::time_point now = Clock::now();
  std::vector<ViewerInfo> infos;
  std::lock_guard lock(mutex_);
  infos.reserve(viewers_.size());
  for (const auto& [peer, viewer] : viewers_) {
    ViewerInfo& info = infos.emplace_back();
    info.peer = peer;
    info.user_id = viewer->user_id;
    info.display_name = viewer->display_name;
    info.allowlisted = viewer->allowlisted;
    info.state = viewer->link != nullptr ? viewer->link->State() : transport::PeerState::closed;
    if (viewer->link != nullptr) info.resent = viewer->link->ResentPackets();
    info.seconds_connected = std::chrono::duration_cast<std::chrono::seconds>(now - viewer->admitted_at).count();
    if (viewer->sender != nullptr) {
      info.bytes = viewer->sender->bytes();
      info.frames = viewer->sender->frames();
    }
    info.kbps = viewer->kbps;
  }
  return infos;
}

std::vector<PendingViewer> ShareSession::PendingViewers() const {
  std::vector<PendingViewer> pending;
  std::lock_guard lock(mutex_);
  pending.reserve(pending_.size());
  for (const auto& [peer, identity] : pending_) pending.push_back({peer, identity.userId, identity.displayName});
  return pending;
}

// Includes viewers flagged gone but not yet swept.
std::uint64_t ShareSession::ViewerCount() const {
  std::lock_guard lock(mutex_);
  return viewers_.size();
}

}  // namespace lomund::session
