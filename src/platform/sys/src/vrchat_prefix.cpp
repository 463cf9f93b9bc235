/*
 * Locates VRChat's Wine prefix and the LocalLow folder inside it. PrefixSearchFromEnvironment
 * captures the environment and password entry in a PrefixSearch. FindVRChatPrefix turns that into
 * a prefix by checking a fixed list of Steam roots and their library lists. LocalAppDataLowIn then
 * walks into the prefix's user folder. Path lookups fall back to case-insensitive matching, and
 * filesystem errors are read as absence rather than thrown.
 */
#include "lomund/platform/sys/vrchat_prefix.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <system_error>
#include <vector>

namespace lomund::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kVRChatCompatData = "steamapps/compatdata/438100/pfx";

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

bool IsDirectory(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// A child of `dir` named `name`, or of another case when that is missing.
fs::path FindChildIgnoringCase(const fs::path& dir, const fs::path& name) {
  std::error_code error;
  // The exact name wins even when siblings differing only in case exist. Otherwise, an unreadable
  // folder stops the scan and yields empty.
  if (fs::exists(dir / name, error)) return dir / name;
  std::vector<fs::path> matches;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    if (EqualIgnoringCase(it->path().filename().native(), name.native())) matches.push_back(it->path());
  }
  if (matches.empty()) return {};
  // Among several case variants, such as "AppData" and "appdata", the smallest path is taken.
  return *std::min_element(matches.begin(), matches.end());  // the same choice on every run
}

// The "path" values of a Steam libraryfolders.vdf, in file order.
std::vector<fs::path> SteamLibraryPaths(const fs::path& vdf) {
  std::vector<fs::path> paths;
  std::ifstream in(vdf);
  std::string line;
  while (std::getline(in, line)) {
    // A line such as:   "path"   "/home/me/games"
    std::vector<std::string> quoted;
    // Only the first two quoted strings on a line count. A backslash takes the next character
    // literally, so "D:\\Games" in the file reads as D:\Games.
    for (std::size_t pos = 0; quoted.size() < 2;) {
      const std::size_t open = line.find('"', pos);
      if (open == std::string::npos) break;
      std::string value;
      std::size_t i = open + 1;
      for (; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        value += line[i];
      }
      // A quote left open drops the rest of the line.
      if (i >= line.size()) break;
      quoted.push_back(std::move(value));
      pos = i + 1;
    }
    if (quoted.size() == 2 && quoted[0] == "path" && !quoted[1].empty()) paths.emplace_back(quoted[1]);
  }
  return paths;
}

std::vector<fs::path> SteamRoots(const fs::path& home) {
  return {
      home / ".local/share/Steam",
      home / ".steam/steam",
      home / ".steam/root",
      home / ".var/app/com.valvesoftware.Steam/.local/share/Steam",
      home / ".var/app/com.valvesoftware.Steam/data/Steam",
      home / "snap/steam/common/.local/share/Steam",
  };
}

std::string LoginName() {
  // The password entry is preferred; USER is used only when there is no entry.
  if (const passwd* entry = ::getpwuid(::getuid())) return entry->pw_name;
  return Environment("USER");
}

fs::path HomeFolder() {
  std::string home = Environment("HOME");
  if (home.empty()) {
    if (const passwd* entry = ::getpwuid(::getuid())) home = entry->pw_dir;
  }
  return home;
}

}  // namespace

PrefixSearch PrefixSearchFromEnvironment() {
  return PrefixSearch{Environment("LOMUND_VRCHAT_PREFIX"), HomeFolder(), Environment("WINEPREFIX"), LoginName()};
}

fs::path FindVRChatPrefix(const PrefixSearch& search) {
  // The override is returned as given, without checking that it exists.
  if (!search.lomund_vrchat_prefix.empty()) return search.lomund_vrchat_prefix;
  if (!search.home.empty()) {
    for (const fs::path& root : SteamRoots(search.home)) {
      if (!IsDirectory(root)) continue;
      // Each root counts as a library itself and is searched before the paths its
      // libraryfolders.vdf lists. The first prefix found, in root order, wins.
      std::vector<fs::path> libraries{root};
      for (fs::path& library : SteamLibraryPaths(root / "steamapps/libraryfolders.vdf")) {
        libraries.push_back(std::move(library));
      }
      for (const fs::path& library : libraries) {
        const fs::path prefix = library / kVRChatCompatData;
        if (IsDirectory(prefix)) return prefix;
      }
    }
  }
  // This fallback may itself be empty.
  return search.wine_prefix;
}

fs::path FindPathIgnoringCase(const fs::path& base, const fs::path& relative) {
  if (base.empty()) return {};
  fs::path found = base;
  for (const fs::path& component : relative) {
    // Each component of `relative` is matched in turn, so drive_c/users needs both levels present,
    // in some case.
    found = FindChildIgnoringCase(found, component);
    if (found.empty()) return {};
  }
  return found;
}

fs::path LocalAppDataLowIn(const fs::path& prefix, const std::string& login) {
  const fs::path users = FindPathIgnoringCase(prefix, "drive_c/users");
  if (users.empty()) return {};
  // Proton's steamuser comes first, then the login name. Only after both fail is a lone folder
  // other than Public used, and two or more candidates give empty.
  fs::path user = FindChildIgnoringCase(users, "steamuser");
  if (user.empty() && !login.empty()) user = FindChildIgnoringCase(users, login);
  if (user.empty()) {
    std::vector<fs::path> others;
    std::error_code error;
    for (fs::directory_iterator it(users, error), end; !error && it != end; it.increment(error)) {
      if (it->is_directory(error) && !EqualIgnoringCase(it->path().filename().native(), "Public")) {
        others.push_back(it->path());
      }
    }
    if (others.size() != 1) return {};
    user = others.front();
  }
  return FindPathIgnoringCase(user, "AppData/LocalLow");
}

fs::path LocalAppDataLow() {
  const PrefixSearch search = PrefixSearchFromEnvironment();
  return LocalAppDataLowIn(FindVRChatPrefix(search), search.login);
}

}  // namespace lomund::platform
