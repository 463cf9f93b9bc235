#pragma once
// How peers find a path to each other: the STUN choice, an optional TURN
// relay, and its password, which is kept in the settings store only in
// protected form.

#include <cstdint>
#include <string>
#include <vector>

#include "lomund/transport/ice_server_entry.h"

namespace lomund::ui {

struct NetworkSettings {
  std::string stun = "cloudflare";  // a STUN preset's id, or "custom"
  std::string customStun;           // used only when stun is "custom"
  std::string turnUrl;              // empty: no relay
  std::string turnUser;
  std::string turnCredential;  // in clear, in memory only
  // A password is stored but could not be opened (its key is damaged or
  // belongs elsewhere): it has to be entered again.
  bool turnCredentialUnreadable = false;

  bool operator==(const NetworkSettings&) const = default;
};

// An unknown STUN choice falls back to "cloudflare" with a warning; a
// password that cannot be opened loads as empty, marked unreadable, with a
// warning.
NetworkSettings LoadNetworkSettings();
// Writes all five keys; the password goes through ProtectSecret. A stored
// password that cannot be opened is never replaced by an empty one: it comes
// back once its key is usable again.
void SaveNetworkSettings(const NetworkSettings& settings);
// STUN first, then TURN: zero, one or two entries.
std::vector<transport::IceServerEntry> BuildIceServers(const NetworkSettings& settings);

// Empty text gives an empty blob. When protecting fails, an empty blob and a
// warning (the password is then lost at the next start).
std::vector<std::uint8_t> ProtectSecret(const std::string& text);
// Empty on any failure, silently.
std::string UnprotectSecret(const std::vector<std::uint8_t>& bytes);

}  // namespace lomund::ui
