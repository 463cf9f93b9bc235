#pragma once
// The VRChat accounts that may watch the user's shares without being asked,
// kept under "access/allowlist" as "user id|display name" strings.

#include <set>
#include <string>
#include <vector>

namespace lomund::ui {

struct AllowlistEntry {
  std::string user_id;       // passes daemon::LooksLikeUserId
  std::string display_name;  // may be empty

  bool operator==(const AllowlistEntry&) const = default;
};

struct Allowlist {
  std::vector<AllowlistEntry> entries;  // in the order added or stored

  // Appends the id, or renames its entry when the name is not empty. False,
  // changing nothing, when the id is no VRChat user id. Does not trim.
  bool Add(const std::string& user_id, const std::string& display_name);
  std::set<std::string> Ids() const;
};

// Entries whose id is no VRChat user id are dropped; nothing is trimmed.
Allowlist LoadAllowlist();
void SaveAllowlist(const Allowlist& list);

}  // namespace lomund::ui
