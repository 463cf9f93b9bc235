/*
 * Keeps the allowlist in memory as an ordered vector and stores it in QSettings as one string
 * list. Each entry is joined as "id|name" when saved and split again when loaded.
 */
#include "lomund/ui/allowlist.h"

#include <QSettings>
#include <QStringList>
#include <algorithm>

#include "lomund/daemon/vrchat_identity_watcher.h"

namespace lomund::ui {
namespace {

constexpr const char* kKey = "access/allowlist";

}  // namespace

bool Allowlist::Add(const std::string& user_id, const std::string& display_name) {
  if (!daemon::LooksLikeUserId(user_id)) return false;
  // An id already present keeps its position, and an empty name never erases the name it has.
  const auto existing = std::find_if(entries.begin(), entries.end(),
                                     [&](const AllowlistEntry& entry) { return entry.user_id == user_id; });
  if (existing == entries.end()) {
    entries.push_back({user_id, display_name});
  } else if (!display_name.empty()) {
    existing->display_name = display_name;
  }
  return true;
}

std::set<std::string> Allowlist::Ids() const {
  std::set<std::string> ids;
  for (const AllowlistEntry& entry : entries) ids.insert(entry.user_id);
  return ids;
}

Allowlist LoadAllowlist() {
  const QSettings store;
  Allowlist list;
  for (const QString& stored : store.value(kKey).toStringList()) {
    // Only the first bar splits, so a name containing "|" survives. A string with no bar loads
    // with an empty name.
    const qsizetype bar = stored.indexOf(u'|');
    AllowlistEntry entry;
    entry.user_id = (bar < 0 ? stored : stored.left(bar)).toStdString();
    if (bar >= 0) entry.display_name = stored.mid(bar + 1).toStdString();
    // Stored entries bypass Add, so duplicate ids are kept as stored; Ids() collapses them.
    if (daemon::LooksLikeUserId(entry.user_id)) list.entries.push_back(std::move(entry));
  }
  return list;
}

void SaveAllowlist(const Allowlist& list) {
  QStringList stored;
  for (const AllowlistEntry& entry : list.entries) {
    stored.append(QString::fromStdString(entry.user_id) + u'|' + QString::fromStdString(entry.display_name));
  }
  QSettings store;
  store.setValue(kKey, stored);
}

}  // namespace lomund::ui
