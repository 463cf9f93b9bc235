// The built-in STUN presets and small helpers over ICE server entries.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lomund/transport/ice_server_entry.h"

namespace lomund::transport {

struct StunPreset {
  std::string_view id;           // the value stored in "network/stun"
  std::string_view label;        // what the network dialog shows
  std::string_view url;          // empty when the choice uses no server
  std::string_view description;  // the explanation under the choice
};

// "cloudflare", "google", "none", in that order.
std::span<const StunPreset> StunPresets();
// The row whose id matches exactly; null for "custom" and unknown ids.
const StunPreset* FindStunPreset(std::string_view id);
// One entry for a row with a URL; empty for "none", "custom" and unknown ids.
std::vector<IceServerEntry> StunServersFor(std::string_view id);
// The URL without user info, plus " (as user)" when the entry has a user
// name. Never shows a password.
std::string DescribeIceServer(const IceServerEntry& entry);
// What keeps a STUN or TURN URL the user wrote from working.
enum class IceUrlProblem { None, NotStun, NotTurn, TlsNotSupported, BadHost, BadPort, BadTransport, BadUserInfo };
IceUrlProblem CheckStunUrl(const std::string& url);
IceUrlProblem CheckTurnUrl(const std::string& url);
// Whether the URL begins with "turn:" or "turns:", ignoring ASCII case.
bool IsTurnUrl(const std::string& url);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);

}  // namespace lomund::transport
