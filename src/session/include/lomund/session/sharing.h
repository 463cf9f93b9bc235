#pragma once
// The application's one outgoing share: captures a screen or window with its
// sound, encodes both, publishes the stream on the local RTSP server under a
// share code and, with a signal server, sends it to every admitted viewer.
// Every call comes from the GUI thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "lomund/capture/capturer.h"
#include "lomund/clock.h"
#include "lomund/daemon/stream_registry.h"
#include "lomund/session/audio_heard.h"
#include "lomund/session/share_link.h"
#include "lomund/session/share_session.h"
#include "lomund/transport/ice_server_entry.h"
#include "lomund/transport/signal_client.h"
#include "lomund/transport/signal_messages.h"

namespace lomund::session {

struct SharingConfig {
  // The quality settings, in the order and widths of the application's.
  std::uint32_t width = 1280;
  std::uint32_t height = 720;
  std::uint32_t fps = 30;
  std::uint32_t videoKbps = 6000;
  std::uint32_t audioKbps = 128;
  bool mono = false;  // mixed down, sent as two equal channels

  std::uint32_t h264Profile = 1;  // encode::H264Profile: Main
  bool audioEnabled = true;
  bool wholeDeviceAudio = false;  // never one application's sound only
  std::uint64_t primingMs = 500;
  std::string signalUrl;  // empty: no remote viewers
  std::vector<transport::IceServerEntry> iceServers;
  std::uint32_t icePolicy = 0;
  std::string linkPrefix = kShareLinkPrefix;  // what follows "https://" in a link
  std::int32_t lifetimeMinutes = 360;  // 0 or less: no lifetime
  bool askBeforeAdmitting = false;     // false admits every viewer at once
};

struct ShareTarget {
  capture::CaptureTarget target;
  std::string label;  // the monitor's name or the window's title
  std::uint32_t process_id = 0;  // whose sound is captured for a window
  bool whole_device_audio = false;
};

class Sharing {
 public:
  // A share's lifetime is counted on `clock`; null: the steady clock.
  Sharing(daemon::StreamRegistry* registry, SharingConfig config, std::shared_ptr<IClock> clock = nullptr);
  Sharing(const Sharing&) = delete;
  Sharing& operator=(const Sharing&) = delete;
  ~Sharing();

  // Starts a share of the target, stopping a running one first. Throws when
  // the share cannot be built; then no share runs.
  void Start(const ShareTarget& target);
  // Switches the running share to another target, keeping its code, viewers
  // and timeline. Throws when the new capture cannot be set up; the previous
  // target then keeps going out.
  void Retarget(const ShareTarget& target);
  void Stop();
  // A new code and secret; every viewer and player of the old link is dropped.
  void Revoke();
  // The share now ends `minutes` from now, when it has a lifetime.
  void Extend(std::chrono::minutes minutes);
  // Ends an expired share, else sweeps the share session and serves a
  // keyframe request held back by the limit. Every 500 ms.
  void Poll();

  void Admit(const std::string& peer);
  void Deny(const std::string& peer);
  void Disconnect(const std::string& peer);

  // Who is told of a viewer waiting to be let in (on the signalling thread);
  // takes effect at once, for a running share too.
  void OnViewerPending(PendingCallback callback);
  void SetAllowlist(std::set<std::string> ids);
  // Used by the next Start or Revoke.
  void SetNetwork(std::vector<transport::IceServerEntry> servers, std::uint32_t policy);
  // Takes width, height, fps, videoKbps, audioKbps and mono of any quality
  // record; used by the next Start.
  template <typename Quality>
  void SetQuality(const Quality& quality) {
    std::lock_guard lock(mutex_);
    config_.width = quality.width;
    config_.height = quality.height;
    config_.fps = quality.fps;
    config_.videoKbps = quality.videoKbps;
    config_.audioKbps = quality.audioKbps;
    config_.mono = quality.mono;
  }

  bool IsActive() const;
  bool IsCaptureAlive() const;
  // A share runs with a signal server that has not registered it (not yet,
  // or not any more): nobody can reach it through its link.
  bool AwaitsSignalServer() const;
  // Why the signal server cannot be reached, while that is known.
  transport::SignalFailure SignalServerFailure() const;
  bool IsAudioWholeDevice() const;
  bool HasExpired() const { return expired_.load(); }
  std::chrono::seconds SecondsLeft() const;
  bool HasAudio() const;
  // What the running share's sound capture has brought lately; Nothing
  // without a share or sound.
  AudioHeard AudioHeardLately() const;
  std::string Link() const;
  // Valid until the share stops or switches target.
  const std::string& TargetLabel() const;
  // A window is shared, not a whole screen.
  bool SharesWindow() const;
  std::string Token() const;
  std::uint32_t TotalKbps() const;
  std::uint64_t ViewerCount() const;
  std::vector<ViewerInfo> Viewers() const;
  std::vector<PendingViewer> PendingViewers() const;

 private:
  struct State;

  void OpenAudio(State& state, const ShareTarget& target);
  void StartPeering(State& state);
  // Now on the lifetime clock, in nanoseconds.
  std::int64_t NowNs() const;

  daemon::StreamRegistry* registry_;
  SharingConfig config_;
  std::shared_ptr<IClock> clock_;
  std::atomic<bool> expired_{false};
  std::set<std::string> allowlist_;
  // Guards the state, the configuration and the allowlist.
  mutable std::mutex mutex_;
  // Guards viewer_pending_, which the signalling thread reads.
  std::mutex viewer_pending_mutex_;
  PendingCallback viewer_pending_;
  std::unique_ptr<State> state_;
};

}  // namespace lomund::session
