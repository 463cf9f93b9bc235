/*
 * Loads, saves and applies the network settings held in QSettings under "network/". The TURN
 * password is stored only as the blob ProtectSecret returns, and LoadNetworkSettings opens it
 * again with UnprotectSecret. Both pass the same kPurpose string to the platform calls.
 * BuildIceServers turns the loaded settings into the entries the transport uses.
 */
#include "lomund/ui/network_settings.h"

#include <QByteArray>
#include <QSettings>
#include <QString>
#include <exception>

#include "lomund/log.h"
#include "lomund/platform/sys/user_data_protection.h"
#include "lomund/transport/ice_presets.h"

namespace lomund::ui {
namespace {

constexpr std::string_view kPurpose = "Lomund TURN credential";
constexpr const char* kCredentialKey = "network/turnCredential";

std::vector<std::uint8_t> ToBytes(const QByteArray& bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.constData()),
          reinterpret_cast<const std::uint8_t*>(bytes.constData()) + bytes.size()};
}

QByteArray ToByteArray(const std::vector<std::uint8_t>& bytes) {
  return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

// The fallback is returned when the key is absent; for example, a first start reads "cloudflare"
// for "network/stun".
std::string ReadString(const QSettings& store, const char* key, const char* fallback = "") {
  return store.value(key, QString::fromUtf8(fallback)).toString().toStdString();
}

}  // namespace

NetworkSettings LoadNetworkSettings() {
  const QSettings store;
  NetworkSettings settings;
  settings.stun = ReadString(store, "network/stun", "cloudflare");
  if (settings.stun != "custom" && transport::FindStunPreset(settings.stun) == nullptr) {
    LOMUND_LOG_WARN("unknown STUN choice '{}', using the default", settings.stun);
    settings.stun = "cloudflare";
  }
  settings.customStun = ReadString(store, "network/customStun");
  settings.turnUrl = ReadString(store, "network/turnUrl");
  settings.turnUser = ReadString(store, "network/turnUser");
  const std::vector<std::uint8_t> stored = ToBytes(store.value(kCredentialKey).toByteArray());
  settings.turnCredential = UnprotectSecret(stored);
  // This tells a blob that is present but opens to nothing apart from no blob at all.
  // ProtectSecret never stores empty text, so an empty result from a non-empty blob means it could
  // not be opened.
  settings.turnCredentialUnreadable = !stored.empty() && settings.turnCredential.empty();
  if (settings.turnCredentialUnreadable) {
    LOMUND_LOG_WARN("the saved TURN password could not be read; it has to be entered again");
  }
  return settings;
}

void SaveNetworkSettings(const NetworkSettings& settings) {
  QSettings store;
  store.setValue("network/stun", QString::fromStdString(settings.stun));
  store.setValue("network/customStun", QString::fromStdString(settings.customStun));
  store.setValue("network/turnUrl", QString::fromStdString(settings.turnUrl));
  store.setValue("network/turnUser", QString::fromStdString(settings.turnUser));
  const std::vector<std::uint8_t> blob = ProtectSecret(settings.turnCredential);
  // An empty blob means the password is empty or could not be protected. If the stored blob still
  // cannot be opened, it is kept rather than overwritten, and the four keys above have already
  // been written.
  if (blob.empty()) {
    const std::vector<std::uint8_t> stored = ToBytes(store.value(kCredentialKey).toByteArray());
    if (!stored.empty() && UnprotectSecret(stored).empty()) return;
  }
  store.setValue(kCredentialKey, ToByteArray(blob));
}

std::vector<transport::IceServerEntry> BuildIceServers(const NetworkSettings& settings) {
  std::vector<transport::IceServerEntry> servers;
  if (settings.stun == "custom") {
    // A "custom" choice with an empty address gives no STUN entry at all.
    if (!settings.customStun.empty()) servers.push_back({settings.customStun, {}, {}});
  } else {
    servers = transport::StunServersFor(settings.stun);
  }
  // TURN always comes after STUN. An empty URL adds nothing even when a user and password are set.
  if (!settings.turnUrl.empty()) servers.push_back({settings.turnUrl, settings.turnUser, settings.turnCredential});
  return servers;
}

std::vector<std::uint8_t> ProtectSecret(const std::string& text) {
  if (text.empty()) return {};
  try {
    return platform::ProtectForUser(text, kPurpose);
  } catch (const std::exception& error) {
    LOMUND_LOG_DEBUG("protecting failed: {}", error.what());
    LOMUND_LOG_WARN("could not protect the TURN password; it will be empty after a restart");
    return {};
  }
}

std::string UnprotectSecret(const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty()) return {};
  return platform::UnprotectForUser(bytes, kPurpose).value_or(std::string());
}

}  // namespace lomund::ui
