#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lomund/clock.h"
#include "lomund/platform/pipe/build_constants.h"
#include "lomund/session/share_link.h"
#include "lomund/transport/ice_server_entry.h"
#include "lomund/ui/quality_settings.h"

namespace lomund::ui {

// What the daemon host is started with; main fills it from the stored
// settings and the command line.
struct DaemonHostConfig {
  QualitySettings quality;
  std::uint64_t primeMs = 500;  // how much recent video a new player is given
  std::uint16_t rtspPort = 8554;
  std::string pipeName = platform::pipe::kDefaultPipeName;
  std::string shareLinkPrefix = session::kShareLinkPrefix;  // without a scheme
  std::string signalUrl = std::string("wss://") + session::kShareHost + "/signal";
  std::vector<transport::IceServerEntry> iceServers;
  std::uint32_t icePolicy = 0;
  std::set<std::string> allowlist;  // VRChat user ids let in without asking
  bool installStub = true;
  // What a share's lifetime is counted on; null: the steady clock.
  std::shared_ptr<IClock> lifetimeClock;
};

}  // namespace lomund::ui
