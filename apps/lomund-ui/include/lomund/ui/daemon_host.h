#pragma once
// The daemon inside lomund-ui: the stream registry, the sharing and viewing
// services, the loopback RTSP server, the resolve service the stub asks, the
// stub installer and the VRChat account watcher, wired together. Every call
// comes from the GUI thread.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lomund/daemon/media_stream.h"
#include "lomund/daemon/resolve_service.h"
#include "lomund/daemon/rtsp_server.h"
#include "lomund/daemon/stream_registry.h"
#include "lomund/daemon/stub_installer.h"
#include "lomund/daemon/vrchat_identity_watcher.h"
#include "lomund/session/sharing.h"
#include "lomund/session/viewing.h"
#include "lomund/transport/ice_server_entry.h"
#include "lomund/transport/signal_messages.h"
#include "lomund/ui/daemon_host_config.h"
#include "lomund/ui/quality_settings.h"

namespace lomund::ui {

session::SharingConfig MakeSharingConfig(const DaemonHostConfig& config);
session::ViewingConfig MakeViewingConfig(const DaemonHostConfig& config);

class DaemonHost {
 public:
  using ViewerPendingCallback = std::function<void(std::string peer, transport::PeerIdentity identity)>;

  // Builds the services; nothing listens yet.
  explicit DaemonHost(DaemonHostConfig config);
  ~DaemonHost();
  DaemonHost(const DaemonHost&) = delete;
  DaemonHost& operator=(const DaemonHost&) = delete;

  // Starts the RTSP server and the resolve service (their failures throw),
  // then, unless disabled, waits for the holding clip to be built and
  // installs the stub (its failure is only logged).
  void Start();
  // Stops the share, the watches, the servers and puts VRChat's resolver
  // back. A second call does nothing.
  void Stop();
  // The 500 ms step of the main window. True when it stopped the share
  // because what it showed is gone (a window that closed).
  bool Poll();
  void PollIdentity();

  void SetAllowlist(std::set<std::string> ids);
  void SetIceServers(std::vector<transport::IceServerEntry> servers, std::uint32_t policy);
  void SetQuality(const QualitySettings& quality);
  // Runs on a signalling thread; the callback hands the work on itself.
  void OnViewerPending(ViewerPendingCallback callback);

  session::Sharing& sharing() { return sharing_; }
  session::Viewing& viewing() { return viewing_; }
  daemon::VRChatIdentityWatcher& identity_watcher() { return identity_watcher_; }
  bool stub_active() const { return stub_installer_.has_value(); }
  // Set when installing the stub failed because VRChat's Tools folder was
  // not found: the Wine prefix looked in, empty when none was found.
  const std::optional<std::filesystem::path>& missing_vrchat_folder() const { return missing_vrchat_folder_; }
  const std::string& pipe_name() const { return config_.pipeName; }
  // Why the resolve pipe does not listen (an errno); 0 while it listens.
  int pipe_error() const { return resolve_ ? resolve_->listen_error() : 0; }

 private:
  std::shared_ptr<daemon::MediaStream> FindStream(const std::string& path) const;
  daemon::ResolveResult ResolveShareLink(const std::string& link);
  void InstallStub();
  void RemoveStub();

  DaemonHostConfig config_;
  daemon::StreamRegistry registry_;
  session::Sharing sharing_;
  session::Viewing viewing_;
  std::optional<daemon::RtspServer> rtsp_;
  std::optional<daemon::ResolveService> resolve_;
  // The same service for the Windows stub under Wine, which can reach us only
  // over TCP; the stub's configuration names it.
  std::optional<daemon::ResolveService> wine_resolve_;
  std::optional<daemon::StubInstaller> stub_installer_;
  std::optional<std::filesystem::path> missing_vrchat_folder_;
  daemon::VRChatIdentityWatcher identity_watcher_;
  // Read by the resolver on the pipe thread; set before the pipe serves.
  std::atomic<std::uint16_t> rtsp_port_{0};
  bool started_ = false;
};

}  // namespace lomund::ui
