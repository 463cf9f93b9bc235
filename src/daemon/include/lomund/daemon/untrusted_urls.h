#pragma once
// VRChat's "Allow Untrusted URLs" option, read from its stored preferences.
// With it off, share links load in a video player and show nothing.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace lomund::platform {
class RegKey;
}

namespace lomund::daemon {

enum class UntrustedUrls : std::uint32_t { On = 0, Off = 1, Undetermined = 2 };

// Reads the option from VRChat's preferences afresh on every call.
UntrustedUrls AllowUntrustedUrls();
// The same, from the given HKEY_CURRENT_USER registry file.
UntrustedUrls AllowUntrustedUrls(const std::filesystem::path& user_registry);

// Where the option is in VRChat's menus.
std::string UntrustedUrlsSettingHint();

// True only for a 4-byte REG_DWORD value of that name (any case).
bool ReadRegistryDword(const platform::RegKey& key, std::u16string_view name, std::uint32_t& out);
// The first value name, in enumeration order, that begins with
// "VRC_ALLOW_UNTRUSTED_URL_h" (case-sensitive).
bool FindUntrustedUrlValueName(const platform::RegKey& key, std::u16string& out);

}  // namespace lomund::daemon
