#pragma once
// The sharer's side of the signalling for one running share: who may watch
// (everyone, the allowlisted, or whom the user lets in), one offering peer
// link and one sender per admitted viewer (all sending from one delivery
// thread), and each viewer's sending rate.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "lomund/daemon/audio_bus.h"
#include "lomund/daemon/frame_bus.h"
#include "lomund/session/peer_sender.h"
#include "lomund/session/share_delivery.h"
#include "lomund/transport/peer_link.h"
#include "lomund/transport/signal_client.h"

namespace lomund::session {

// One admitted viewer, as the main window shows it.
struct ViewerInfo {
  std::string peer;
  std::string user_id;
  std::string display_name;
  bool allowlisted = false;
  transport::PeerState state = transport::PeerState::closed;
  std::int64_t seconds_connected = 0;
  std::uint64_t bytes = 0;   // RTP bytes sent to the viewer
  std::uint64_t frames = 0;  // video frames its sender handled
  std::uint32_t kbps = 0;    // the smoothed sending rate
  std::uint64_t resent = 0;  // RTP packets sent again on its NACKs
};

// One viewer waiting to be let in.
struct PendingViewer {
  std::string peer;
  std::string user_id;
  std::string display_name;
};

// Exponential smoothing of a rate with a time constant of 5 s; the sample
// itself when there is no previous rate or no elapsed time.
double SmoothRate(double previous, double sample, std::int64_t dt_ms);

using PendingCallback = std::function<void(const std::string& peer, const transport::PeerIdentity& identity)>;

struct ShareSessionOptions {
  // False admits every viewer at once.
  bool ask_before_admitting = false;
  // Asks the share's encoder for a keyframe.
  std::function<void()> on_keyframe_request{};
  // A viewer is waiting to be let in (signalling thread). At most 16 wait at
  // once; PendingViewers tells who still does.
  PendingCallback on_viewer_pending{};
};

class ShareSession {
 public:
  using Clock = std::chrono::steady_clock;

  // Stores everything; nothing is installed on the signal client yet. The
  // signal client and the buses must outlive the session; `audio` is null
  // when the share has no sound.
  ShareSession(transport::SignalClient* signal, daemon::FrameBus* frames, daemon::AudioBus* audio,
               transport::PeerConfig peer_config, transport::TrackSetup tracks, std::uint32_t audio_clock_rate,
               ShareSessionOptions options = {});
  ShareSession(const ShareSession&) = delete;
  ShareSession& operator=(const ShareSession&) = delete;
  ~ShareSession();

  // Installs the peer, peer-gone and answer handlers on the signal client;
  // later calls do nothing. Called before the signal client starts.
  void Start();
  // Stops and drops every admitted viewer; pending viewers stay.
  void Stop();

  // Admits a viewer now; does nothing while the session is not started.
  void Admit(const std::string& peer, const transport::PeerIdentity& identity, bool allowlisted);
  void AdmitPending(const std::string& peer);
  // Refuses a pending viewer ("deny" to the signal server).
  void Deny(const std::string& peer);
  // Removes a pending or an admitted viewer ("deny" to the signal server).
  void Disconnect(const std::string& peer);
  // A viewer left: a waiting one is no longer waiting, an admitted one is
  // flagged gone and the next Sweep removes it.
  void MarkGone(const std::string& peer);

  // Removes the viewers flagged gone, then updates the rates.
  void Sweep();
  // Samples each sender's bytes, at most once a second per viewer.
  void UpdateRates();
  void UpdateRates(Clock::time_point now);

  void SetAllowlist(std::set<std::string> ids);

  std::vector<ViewerInfo> Viewers() const;
  std::vector<PendingViewer> PendingViewers() const;
  std::uint64_t ViewerCount() const;

 private:
  struct Viewer;

  void OnPeer(const std::string& peer, const transport::PeerIdentity& identity);
  void OnAnswer(const std::string& peer, const std::string& sdp);
  void OnStateChange(const std::weak_ptr<Viewer>& viewer, const std::string& peer, transport::PeerState state);
  void RequestKeyframe() const;

  transport::SignalClient* signal_;
  daemon::FrameBus* frames_;
  daemon::AudioBus* audio_;
  transport::PeerConfig peer_config_;
  transport::TrackSetup tracks_;
  std::uint32_t audio_clock_rate_;
  const ShareSessionOptions options_;
  // Every viewer's sender takes its turns on this one thread.
  const std::shared_ptr<ShareDelivery> delivery_ = std::make_shared<ShareDelivery>();
  // Guards the viewers, the pending viewers, the allowlist and the rates.
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Viewer>> viewers_;
  std::map<std::string, transport::PeerIdentity> pending_;
  std::set<std::string> allowlist_;
  std::atomic<bool> started_{false};
  std::atomic<std::uint64_t> admitted_{0};
  std::atomic<std::uint64_t> departed_{0};
};

}  // namespace lomund::session
