/*
 * Names the STUN presets and checks typed ICE server URLs. A URL is judged by parsing it with
 * rtc::IceServer, and each parse error is mapped to an IceUrlProblem. A preset is looked up by its
 * id and becomes at most one STUN server entry. URLs are logged with any credentials redacted.
 */
#include "lomund/transport/ice_presets.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "lomund/log_text.h"
#include "lomund/rtc/ice_server.h"

namespace lomund::transport {
namespace {

// The "none" row has an empty URL, and StunServersFor turns that into an empty server list rather
// than an entry with no URL.
constexpr std::array<StunPreset, 3> kStunPresets = {{
    {"cloudflare", "Cloudflare", "stun:stun.cloudflare.com:3478",
     "Already involved: Lomund's links and signalling go through Cloudflare."},
    {"google", "Google", "stun:stun.l.google.com:19302",
     "Reachable from almost anywhere. Tells Google when you start a connection."},
    {"none", "None", "", "Contacts nothing. Works on a LAN, won't connect between two homes."},
}};

// A URL that parses but is of the other type gives the "wrong kind" problem. An unknown scheme
// gives the same answer, so "http:..." checked as TURN reads NotTurn, not BadHost.
IceUrlProblem CheckIceUrl(const std::string& url, rtc::IceServer::Type wanted) {
  const IceUrlProblem wrong_kind =
      wanted == rtc::IceServer::Type::Turn ? IceUrlProblem::NotTurn : IceUrlProblem::NotStun;
  try {
    return rtc::IceServer(url).type == wanted ? IceUrlProblem::None : wrong_kind;
  } catch (const rtc::BadIceServerUrl& error) {
    switch (error.kind()) {
      case rtc::BadIceServerUrl::Kind::UnknownScheme: return wrong_kind;
      case rtc::BadIceServerUrl::Kind::TlsNotSupported: return IceUrlProblem::TlsNotSupported;
      case rtc::BadIceServerUrl::Kind::BadHost: return IceUrlProblem::BadHost;
      case rtc::BadIceServerUrl::Kind::BadPort: return IceUrlProblem::BadPort;
      case rtc::BadIceServerUrl::Kind::BadTransport: return IceUrlProblem::BadTransport;
      case rtc::BadIceServerUrl::Kind::BadUserInfo: return IceUrlProblem::BadUserInfo;
    }
    // Reached only for a Kind value outside the listed cases.
    return IceUrlProblem::BadHost;
  }
}

}  // namespace

IceUrlProblem CheckStunUrl(const std::string& url) { return CheckIceUrl(url, rtc::IceServer::Type::Stun); }
IceUrlProblem CheckTurnUrl(const std::string& url) { return CheckIceUrl(url, rtc::IceServer::Type::Turn); }

std::span<const StunPreset> StunPresets() { return kStunPresets; }

const StunPreset* FindStunPreset(std::string_view id) {
  const auto found =
      std::find_if(kStunPresets.begin(), kStunPresets.end(), [&](const StunPreset& row) { return row.id == id; });
  // Points into the static table, so the pointer stays valid for the whole program; an unknown id
  // gives nullptr.
  return found == kStunPresets.end() ? nullptr : &*found;
}

std::vector<IceServerEntry> StunServersFor(std::string_view id) {
  const StunPreset* preset = FindStunPreset(id);
  // Unknown ids and the empty-URL preset both yield no servers.
  if (preset == nullptr || preset->url.empty()) return {};
  return {IceServerEntry{std::string(preset->url), {}, {}}};
}

std::string DescribeIceServer(const IceServerEntry& entry) {
  // Only the username is appended; the password never reaches the description.
  std::string described = RedactUrl(entry.url);
  if (!entry.username.empty()) described += " (as " + entry.username + ")";
  return described;
}

bool IsTurnUrl(const std::string& url) { return StartsWithNoCase(url, "turn:") || StartsWithNoCase(url, "turns:"); }

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
    // Going through unsigned char keeps std::tolower defined for bytes above 0x7F.
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

}  // namespace lomund::transport
