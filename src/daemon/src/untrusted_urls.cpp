/*
 * Reads VRChat's untrusted-URL preference from a Wine user registry file. It opens the preferences
 * key and reads the DWORD under the exact value name. Failing that, it uses the first value whose
 * name starts with the shared prefix. The result is On, Off, or Undetermined when the key is
 * missing or the value is not a 4-byte DWORD.
 */
#include "lomund/daemon/untrusted_urls.h"

#include <optional>

#include "lomund/log.h"
#include "lomund/platform/sys/wine_registry.h"

namespace lomund::daemon {
namespace {

constexpr std::u16string_view kPreferencesKey = u"Software\\VRChat\\VRChat";
constexpr std::u16string_view kValueName = u"VRC_ALLOW_UNTRUSTED_URL_h3795044449";
constexpr std::u16string_view kValuePrefix = u"VRC_ALLOW_UNTRUSTED_URL_h";

// Any nonzero DWORD counts as On.
UntrustedUrls FromDword(std::uint32_t value) { return value != 0 ? UntrustedUrls::On : UntrustedUrls::Off; }

}  // namespace

bool ReadRegistryDword(const platform::RegKey& key, std::u16string_view name, std::uint32_t& out) {
  const platform::RegValue* value = key.Find(name);
  // Only a DWORD of exactly four bytes is accepted; its bytes are read little-endian, so 01 00 00
  // 00 gives 1.
  if (value == nullptr || value->type != platform::kRegDword || value->data.size() != 4) return false;
  out = static_cast<std::uint32_t>(value->data[0]) | static_cast<std::uint32_t>(value->data[1]) << 8 |
        static_cast<std::uint32_t>(value->data[2]) << 16 | static_cast<std::uint32_t>(value->data[3]) << 24;
  return true;
}

bool FindUntrustedUrlValueName(const platform::RegKey& key, std::u16string& out) {
  for (const platform::RegValue& value : key.Values()) {
    // The first matching value in the key's listing order wins, and this can be the exact name
    // that already failed.
    if (value.name.starts_with(kValuePrefix)) {
      out = value.name;
      return true;
    }
  }
  return false;
}

UntrustedUrls AllowUntrustedUrls(const std::filesystem::path& user_registry) {
  const std::optional<platform::RegKey> key =
      user_registry.empty() ? std::nullopt : platform::RegKey::Open(user_registry, kPreferencesKey);
  if (!key) {
    LOMUND_LOG_DEBUG("no preferences key, cannot read the untrusted-URL setting");
    return UntrustedUrls::Undetermined;
  }
  std::uint32_t value = 0;
  if (ReadRegistryDword(*key, kValueName, value)) return FromDword(value);
  std::u16string name;
  if (!FindUntrustedUrlValueName(*key, name)) {
    LOMUND_LOG_DEBUG("the untrusted-URL setting has never been written; it is off");
    return UntrustedUrls::Off;
  }
  if (ReadRegistryDword(*key, name, value)) return FromDword(value);
  LOMUND_LOG_DEBUG("the untrusted-URL setting is not a number we understand");
  return UntrustedUrls::Undetermined;
}

UntrustedUrls AllowUntrustedUrls() { return AllowUntrustedUrls(platform::CurrentUserRegistryFile()); }

std::string UntrustedUrlsSettingHint() { return "Settings, then Comfort & Safety, then Allow Untrusted URLs"; }

}  // namespace lomund::daemon
