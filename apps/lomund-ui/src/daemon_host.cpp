/*
 * Runs the sharing and viewing sessions side by side over one stream registry: an RTSP server
 * looks streams up in it, and a resolve pipe turns share links into local RTSP URLs, asking the
 * viewing session to fetch each code it hands out. Start reads the VRChat identity first, then
 * opens the RTSP server, whose bound port the resolver builds URLs from, then the pipe, then
 * optionally a stub for VRChat's resolver with a second pipe of its own. Stop, also run by the
 * destructor, ends the sessions before the server, the pipes and the stub.
 */
#include "lomund/ui/daemon_host.h"

#include <exception>
#include <utility>

#include "executable_directory.h"
#include "lomund/daemon/stream_url.h"
#include "lomund/error.h"
#include "lomund/log.h"
#include "lomund/platform/sys/vrchat_prefix.h"
#include "lomund/transport/peer_link.h"
#include "share_token.h"
#include "stub_source.h"

namespace lomund::ui {
namespace {

// The Windows stub asks here: a free port of 127.0.0.1 with a fresh token.
constexpr char kWinePipeName[] = "tcp://127.0.0.1:0/";
constexpr std::uint64_t kWatchdogIntervalMs = 1000;
// The holding clip takes a few seconds to build; a watch made before it is
// there waits for it longer than the stub waits for its answer. Past this
// the stub goes in anyway.
constexpr std::uint64_t kHoldingClipWaitMs = 30'000;

}  // namespace

// Quality, network and priming come from the host's settings; askBeforeAdmitting is always true
// here, and the allowlist is handed over separately in the constructor.
session::SharingConfig MakeSharingConfig(const DaemonHostConfig& config) {
  session::SharingConfig sharing;
  sharing.width = config.quality.width;
  sharing.height = config.quality.height;
  sharing.fps = config.quality.fps;
  sharing.videoKbps = config.quality.videoKbps;
  sharing.audioKbps = config.quality.audioKbps;
  sharing.mono = config.quality.mono;
  sharing.primingMs = config.primeMs;
  sharing.signalUrl = config.signalUrl;
  sharing.iceServers = config.iceServers;
  sharing.icePolicy = config.icePolicy;
  sharing.linkPrefix = config.shareLinkPrefix;
  sharing.askBeforeAdmitting = true;
  return sharing;
}

// Viewing takes only the network and priming settings; quality applies to what this side sends.
session::ViewingConfig MakeViewingConfig(const DaemonHostConfig& config) {
  session::ViewingConfig viewing;
  viewing.signalUrl = config.signalUrl;
  viewing.iceServers = config.iceServers;
  viewing.icePolicy = config.icePolicy;
  viewing.primingMs = config.primeMs;
  return viewing;
}

// The sessions are built from config_, not from the moved-from parameter, so config_ must be set
// up before them.
DaemonHost::DaemonHost(DaemonHostConfig config)
    : config_(std::move(config)),
      sharing_(&registry_, MakeSharingConfig(config_), config_.lifetimeClock),
      viewing_(&registry_, MakeViewingConfig(config_)),
      identity_watcher_({}) {
  sharing_.SetAllowlist(config_.allowlist);
}

DaemonHost::~DaemonHost() { Stop(); }

// A second Start does nothing. The identity is read before any link can be resolved, so the first
// watch already knows who is asking.
void DaemonHost::Start() {
  if (started_) return;
  PollIdentity();
  started_ = true;
  transport::InitialiseTransportLogging();

  rtsp_.emplace([this](const std::string& path) { return FindStream(path); });
  rtsp_->Start(config_.rtspPort);
  // Kept so ResolveShareLink can build URLs from the port the server really holds.
  rtsp_port_ = rtsp_->port();

  resolve_.emplace(config_.pipeName, [this](const std::string& link) { return ResolveShareLink(link); });
  resolve_->Start();

  // Last, because the stub is pointed at a pipe that must already be served.
  if (config_.installStub) InstallStub();
}

// Earlier pieces are dropped first so a repeat call starts clean. The stub's pipe opens before the
// installer exists because the installer needs the pipe's served name, which asks for port 0 and
// so only has its real port once started. Any exception, the CHECK's included, ends in the catch
// with neither stub nor second pipe left running.
void DaemonHost::InstallStub() {
  if (!viewing_.WaitForHoldingClip(kHoldingClipWaitMs)) {
    LOMUND_LOG_WARN("the holding card is not built yet; the first links may miss the stub's time limit");
  }
  stub_installer_.reset();
  wine_resolve_.reset();
  missing_vrchat_folder_.reset();
  try {
    wine_resolve_.emplace(kWinePipeName, [this](const std::string& link) { return ResolveShareLink(link); });
    wine_resolve_->Start();
    stub_installer_.emplace(daemon::StubInstallerConfig{
        {}, FindStubSource(ExecutableDirectory()), kWatchdogIntervalMs, wine_resolve_->served_pipe_name(), true});
    stub_installer_->RemoveLeftoverCopies();
    stub_installer_->RecoverFromPreviousRun();
    // A stub told to ask a pipe that nobody serves would send every share
    // link to VRChat's own resolver.
    LOMUND_CHECK(wine_resolve_->listening(), "the stub's pipe is not listening");
    stub_installer_->Install();
    stub_installer_->StartWatchdog();
  } catch (const std::exception& error) {
    LOMUND_LOG_ERROR("stub install failed: {}", error.what());
    stub_installer_.reset();
    wine_resolve_.reset();
    // The VRChat folder is searched for only when no tools directory is known, so
    // missing_vrchat_folder_ is set just for that failure and the window can explain it.
    if (daemon::DefaultToolsDirectory().empty()) {
      missing_vrchat_folder_ = platform::FindVRChatPrefix(platform::PrefixSearchFromEnvironment());
    }
  }
}

// Guarded by started_, so the destructor after an explicit Stop does nothing.
void DaemonHost::Stop() {
  if (!started_) return;
  started_ = false;
  sharing_.Stop();
  viewing_.StopAll();
  if (rtsp_) {
    rtsp_->Stop();
    rtsp_.reset();
  }
  if (resolve_) {
    resolve_->Stop();
    resolve_.reset();
  }
  RemoveStub();
}

// Shut-down must go on when VRChat's resolver cannot be copied back: the
// marker stays, so the next start or restore mode tries again.
void DaemonHost::RemoveStub() {
  if (wine_resolve_) {
    wine_resolve_->Stop();
    wine_resolve_.reset();
  }
  if (!stub_installer_) return;
  try {
    stub_installer_->StopWatchdog();
    stub_installer_->Restore();
  } catch (const std::exception& error) {
    LOMUND_LOG_ERROR("stub restore failed: {}", error.what());
  }
  stub_installer_.reset();
}

// Returns true only on the poll where an active share has lost its capture; it stops the share
// itself, so the next poll returns false again.
bool DaemonHost::Poll() {
  PollIdentity();
  sharing_.Poll();
  viewing_.Poll();
  if (!sharing_.IsActive() || sharing_.IsCaptureAlive()) return false;
  LOMUND_LOG_INFO("capture target gone, stopped");
  sharing_.Stop();
  return true;
}

void DaemonHost::PollIdentity() {
  // The account is passed on only when the watcher's Poll returns true.
  if (!identity_watcher_.Poll()) return;
  const daemon::VRChatAccount account = identity_watcher_.Account();
  viewing_.SetIdentity(transport::PeerIdentity{account.user_id, account.display_name});
}

void DaemonHost::SetAllowlist(std::set<std::string> ids) { sharing_.SetAllowlist(std::move(ids)); }

// The sharing session gets a copy of the list, viewing the moved original.
void DaemonHost::SetIceServers(std::vector<transport::IceServerEntry> servers, std::uint32_t policy) {
  config_.iceServers = servers;
  config_.icePolicy = policy;
  sharing_.SetNetwork(servers, policy);
  viewing_.SetNetwork(std::move(servers), policy);
}

void DaemonHost::SetQuality(const QualitySettings& quality) {
  config_.quality = quality;
  sharing_.SetQuality(quality);
}

void DaemonHost::OnViewerPending(ViewerPendingCallback callback) { sharing_.OnViewerPending(std::move(callback)); }

std::shared_ptr<daemon::MediaStream> DaemonHost::FindStream(const std::string& path) const {
  return registry_.Find(daemon::StreamKeyFromUrl(path));
}

// An empty token means the link is not a share link, answered NotOurs. Otherwise the viewing
// session is asked for the code before the URL built from it and the RTSP port goes back.
daemon::ResolveResult DaemonHost::ResolveShareLink(const std::string& link) {
  const std::string code = ExtractShareToken(link, config_.shareLinkPrefix);
  if (code.empty()) return {daemon::ResolveKind::NotOurs, "", ""};
  viewing_.Ensure(code);
  return {daemon::ResolveKind::Resolved, daemon::StreamUrl(rtsp_port_.load(), code), ""};
}

}  // namespace lomund::ui
