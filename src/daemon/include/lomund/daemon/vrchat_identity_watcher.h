#pragma once
// Which VRChat account is signed in on this computer, learnt from the
// "User Authenticated: " lines of VRChat's newest log.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace lomund::daemon {

struct VRChatAccount {
  std::string user_id;
  std::string display_name;
};

class VRChatIdentityWatcher {
 public:
  // An empty folder means VRChatLogDirectory(). Reads nothing yet.
  explicit VRChatIdentityWatcher(std::filesystem::path log_folder);
  ~VRChatIdentityWatcher();
  VRChatIdentityWatcher(const VRChatIdentityWatcher&) = delete;
  VRChatIdentityWatcher& operator=(const VRChatIdentityWatcher&) = delete;

  // Reads what the newest log gained since the last call; true when the
  // account changed.
  bool Poll();
  VRChatAccount Account() const;
  // The log being read.
  std::filesystem::path LogPath() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// VRChat's folder in its prefix's LocalAppDataLow; empty when not found.
std::filesystem::path VRChatLogDirectory();
// The newest "output_log_*.txt" in the folder; empty when there is none.
std::filesystem::path NewestOutputLog(const std::filesystem::path& folder);
// Parses "Display Name (user id)", the text after the marker.
bool ParseAuthenticatedUser(std::string_view rest, VRChatAccount& out);
bool LooksLikeUserId(const std::string& id);
// "usr_" and a UUID of either case.
bool LooksLikeUuidUserId(const std::string& id);
// 6 to 20 ASCII letters or digits.
bool LooksLikeLegacyUserId(const std::string& id);
// One poll of a watcher on the default folder.
VRChatAccount CurrentVRChatAccount();

}  // namespace lomund::daemon
