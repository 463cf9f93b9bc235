#pragma once
// Where VRChat's Windows folders live on Linux: inside the Wine prefix that
// Proton made for it (Steam app 438100), or one named by the environment.

#include <filesystem>
#include <string>

namespace lomund::platform {

// What the prefix search looks at; `PrefixSearchFromEnvironment` fills it
// from this process.
struct PrefixSearch {
  std::string lomund_vrchat_prefix;  // LOMUND_VRCHAT_PREFIX
  std::filesystem::path home;        // HOME, else the password entry's
  std::string wine_prefix;           // WINEPREFIX
  std::string login;                 // the user's login name
};

PrefixSearch PrefixSearchFromEnvironment();

// LOMUND_VRCHAT_PREFIX; else the first Steam library (of every Steam root,
// and each "path" in its libraryfolders.vdf) holding
// steamapps/compatdata/438100/pfx; else WINEPREFIX; else empty.
std::filesystem::path FindVRChatPrefix(const PrefixSearch& search);

// <prefix>/drive_c/users/<user>/AppData/LocalLow, where <user> is
// "steamuser" (Proton), else the login name, else the only folder there
// besides "Public". Empty when the folder does not exist.
std::filesystem::path LocalAppDataLowIn(const std::filesystem::path& prefix, const std::string& login);

// LocalAppDataLow of the prefix found from this process's environment; empty
// when there is none.
std::filesystem::path LocalAppDataLow();

// `base` / `relative`, each component matched case-insensitively when the
// exact name is missing (Windows programs do not care about case). Empty when
// a component is missing either way.
std::filesystem::path FindPathIgnoringCase(const std::filesystem::path& base, const std::filesystem::path& relative);

}  // namespace lomund::platform
