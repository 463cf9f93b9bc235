// One ICE server as the user or a preset gives it.
#pragma once

#include <string>

namespace lomund::transport {

struct IceServerEntry {
  std::string url;       // "stun:", "turn:" or "turns:" URL
  std::string username;  // TURN user name; empty for STUN or a URL with its own credentials
  std::string password;  // TURN password, in memory only
};

}  // namespace lomund::transport
