/*
 * Checks FindVRChatPrefix over a fixture home. An override wins. Otherwise the VRChat compatdata
 * prefix is looked for in the native Steam folder, a second library listed in libraryfolders.vdf,
 * and the Flatpak and snap Steam homes, then the Wine prefix, and otherwise nothing. It also
 * checks LocalAppDataLowIn's choice of a user's LocalLow inside a prefix: steamuser ahead of the
 * login name, the login name ahead of other users, a lone user with LocalLow, none between two
 * strangers, names matched whatever their case, and the exact spelling preferred when both exist.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lomund/platform/sys/vrchat_prefix.h"
#include "lomund/test/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using lomund::platform::FindVRChatPrefix;
using lomund::platform::LocalAppDataLowIn;
using lomund::platform::PrefixSearch;

// Relative path of the prefix inside any Steam library, joined onto each library root the rows
// make.
constexpr const char* kCompat = "steamapps/compatdata/438100/pfx";

TEST(VRChatPrefix, FoundInOrderOverAFixtureHome) {
  const struct {
    const char* name;
    std::vector<std::string> folders;  // made under the fixture
    std::string vdf;                   // written to .steam/steam/steamapps/libraryfolders.vdf when set
    std::string override_prefix;
    std::string wine_prefix;
    std::string expected;  // relative to the fixture, or absolute
  } rows[] = {
      {"override wins", {std::string("home/.local/share/Steam/") + kCompat}, "", "/elsewhere/pfx", "", "/elsewhere/pfx"},
      {"native Steam", {std::string("home/.local/share/Steam/") + kCompat}, "", "", "/wine", "home/.local/share/Steam/" + std::string(kCompat)},
      {"second library", {"home/.steam/steam/steamapps", std::string("games/") + kCompat}, "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"@ROOT@/home/.steam/steam\"\n\t}\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"@ROOT@/games\"\n\t}\n}\n", "", "", "games/" + std::string(kCompat)},
      {"Flatpak", {std::string("home/.var/app/com.valvesoftware.Steam/.local/share/Steam/") + kCompat}, "", "", "", "home/.var/app/com.valvesoftware.Steam/.local/share/Steam/" + std::string(kCompat)},
      {"snap", {std::string("home/snap/steam/common/.local/share/Steam/") + kCompat}, "", "", "", "home/snap/steam/common/.local/share/Steam/" + std::string(kCompat)},
      {"Steam without VRChat", {"home/.local/share/Steam/steamapps/compatdata/1/pfx"}, "", "", "/wine", "/wine"},
      {"nothing", {}, "", "", "", ""},
  };
  // In "native Steam" a Wine prefix is also given, so the result shows the Steam prefix ranking
  // above it. "Steam without VRChat" has only another app's compatdata, so the search falls back
  // to /wine.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    lomund::test::TempDir root;
    // Made for every row, since the search's home points here even when no Steam folders exist.
    fs::create_directories(root / "home");
    for (const std::string& folder : row.folders) fs::create_directories(root / folder);
    if (!row.vdf.empty()) {
      std::string vdf = row.vdf;
      // Each @ROOT@ (6 characters) is replaced by the fixture's path, because the vdf must list
      // absolute library paths that exist only once the temporary folder does.
      for (std::size_t at; (at = vdf.find("@ROOT@")) != std::string::npos;) vdf.replace(at, 6, root.path().string());
      lomund::test::WriteFile(root / "home/.steam/steam/steamapps/libraryfolders.vdf", vdf);
    }
    // Built from the row's override, the fixture home, the row's Wine prefix and the login name
    // "me".
    const PrefixSearch search{row.override_prefix, root / "home", row.wine_prefix, "me"};
    const std::string expected =
        row.expected.empty() || row.expected.starts_with('/') ? row.expected : (root / row.expected).string();
    EXPECT_EQ(FindVRChatPrefix(search).string(), expected);
  }
}

TEST(VRChatPrefix, LocalAppDataLowPicksTheUserFolder) {
  const struct {
    const char* name;
    std::vector<std::string> folders;  // under the prefix
    std::string expected;              // under the prefix; empty for none
  } rows[] = {
      {"Proton", {"drive_c/users/steamuser/AppData/LocalLow", "drive_c/users/me/AppData/LocalLow"}, "drive_c/users/steamuser/AppData/LocalLow"},
      {"login name", {"drive_c/users/me/AppData/LocalLow", "drive_c/users/other/AppData/LocalLow"}, "drive_c/users/me/AppData/LocalLow"},
      {"only user", {"drive_c/users/Public", "drive_c/users/someone/AppData/LocalLow"}, "drive_c/users/someone/AppData/LocalLow"},
      {"two strangers", {"drive_c/users/a/AppData/LocalLow", "drive_c/users/b/AppData/LocalLow"}, ""},
      {"other case", {"Drive_C/Users/SteamUser/appdata/locallow"}, "Drive_C/Users/SteamUser/appdata/locallow"},
      {"no LocalLow", {"drive_c/users/steamuser/AppData/Roaming"}, ""},
      {"no drive", {}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    lomund::test::TempDir prefix;
    for (const std::string& folder : row.folders) fs::create_directories(prefix / folder);
    // An empty path stands for "no folder chosen".
    const fs::path expected = row.expected.empty() ? fs::path() : prefix / row.expected;
    // "me" is the login name, so the "login name" row picks me over other.
    EXPECT_EQ(LocalAppDataLowIn(prefix.path(), "me"), expected);
  }
}

// Two folders that differ only in case; with an empty login name, the exactly spelled
// AppData/LocalLow must be chosen over the lower-case one.
TEST(VRChatPrefix, ExactNameWinsOverAnotherCase) {
  lomund::test::TempDir prefix;
  fs::create_directories(prefix / "drive_c/users/steamuser/AppData/LocalLow");
  fs::create_directories(prefix / "drive_c/users/steamuser/appdata/locallow");
  EXPECT_EQ(LocalAppDataLowIn(prefix.path(), ""), prefix / "drive_c/users/steamuser/AppData/LocalLow");
}

}  // namespace
