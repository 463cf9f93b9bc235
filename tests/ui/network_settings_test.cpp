// Network settings: the ICE servers built from them, the store's keys, and
// the TURN password, which only this user and data folder can read back.

#include "lomund/ui/network_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QSettings>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "lomund/test/log_capture.h"
#include "lomund/test/temp_dir.h"
#include "settings_sandbox.h"

namespace lomund::ui {
namespace {

namespace fs = std::filesystem;
using transport::IceServerEntry;

// The URL that the default STUN choice yields, as the defaults row shows.
constexpr const char* kCloudflare = "stun:stun.cloudflare.com:3478";
// ProtectSecret logs this once whenever it cannot use the key; the tests match it by its exact
// text.
constexpr const char* kWarning = "could not protect the TURN password; it will be empty after a restart";

// A data folder of its own, where the credential key is made.
class DataHome {
 public:
  // Setting XDG_DATA_HOME in the constructor makes this folder the one in use until another
  // DataHome is made or Use is called. The destructor unsets the variable; it does not restore an
  // earlier value.
  DataHome() { Use(); }
  ~DataHome() { ::unsetenv("XDG_DATA_HOME"); }
  // The third argument, 1, overwrites any value already set, which is how a test switches back to
  // an earlier folder.
  void Use() const { ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1); }
  // The tests expect the credential key at this path, in a Lomund folder under the data home.
  fs::path key() const { return dir_ / "Lomund/credential.key"; }
  const fs::path& path() const { return dir_.path(); }

 private:
  test::TempDir dir_;
};

// Each entry is rendered as [url user password] with single spaces, so an entry without
// credentials ends in two spaces before the bracket. A row can then compare the whole list as one
// string.
std::string Text(const std::vector<IceServerEntry>& servers) {
  std::string text;
  for (const auto& server : servers) text += "[" + server.url + " " + server.username + " " + server.password + "]";
  return text;
}

// STUN choice ids are case-sensitive ("Cloudflare" gives nothing). "custom" uses customStun
// untrimmed and drops it when empty, and "none" ignores it. A TURN URL comes after any STUN entry
// and carries its user and password; it is the only server when STUN is "none".
TEST(NetworkSettings, BuildIceServers) {
  const struct {
    const char* name;
    NetworkSettings settings;
    std::string servers;
  } rows[] = {
      {"defaults", {}, std::string("[") + kCloudflare + "  ]"},
      {"google", {"google", "", "", "", ""}, "[stun:stun.l.google.com:19302  ]"},
      {"none", {"none", "stun:ignored", "", "", ""}, ""},
      {"custom", {"custom", "stun:me.example:3478", "", "", ""}, "[stun:me.example:3478  ]"},
      {"custom and empty", {"custom", "", "", "", ""}, ""},
      {"unknown id", {"Cloudflare", "", "", "", ""}, ""},
      {"relay after STUN", {"cloudflare", "", "turn:t.example:3478", "ana", "pw"},
       std::string("[") + kCloudflare + "  ][turn:t.example:3478 ana pw]"},
      {"relay alone", {"none", "", "turns:t.example", "", ""}, "[turns:t.example  ]"},
      {"custom and relay", {"custom", " stun:x ", "turn:t", "u", "p"}, "[ stun:x   ][turn:t u p]"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Text(BuildIceServers(row.settings)), row.servers);
  }
}

TEST(NetworkSettings, EmptyStoreGivesTheDefaults) {
  test::SettingsSandbox sandbox;
  DataHome data;
  test::LogCapture log(LogLevel::Trace);
  EXPECT_EQ(LoadNetworkSettings(), NetworkSettings{});
  // Capturing at Trace proves that loading an empty store logs nothing at any level, not even the
  // fallback warning.
  EXPECT_EQ(log.text(), "");
}

// Only the known ids survive loading. Anything else becomes the default with one warning,
// including a differently cased id, an empty value or a URL, and the other network keys still
// load.
TEST(NetworkSettings, UnknownStunChoiceFallsBackWithAWarning) {
  const struct {
    const char* stored;
    const char* loaded;
    bool warned;
  } rows[] = {
      {"google", "google", false}, {"none", "none", false},      {"custom", "custom", false},
      {"Cloudflare", "cloudflare", true}, {"", "cloudflare", true}, {"stun:x", "cloudflare", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.stored);
    test::SettingsSandbox sandbox;
    DataHome data;
    sandbox.Write(std::string("[network]\nstun=") + row.stored + "\ncustomStun=stun:mine\nturnUrl=turn:t\nturnUser=u\n");
    test::LogCapture log(LogLevel::Debug);
    const NetworkSettings settings = LoadNetworkSettings();
    EXPECT_EQ(settings.stun, row.loaded);
    EXPECT_EQ(settings.customStun, "stun:mine");
    EXPECT_EQ(settings.turnUrl, "turn:t");
    EXPECT_EQ(settings.turnUser, "u");
    EXPECT_EQ(log.Count(std::string("unknown STUN choice '") + row.stored + "', using the default"), row.warned ? 1 : 0);
  }
}

// The passwords include non-ASCII text and a 1024-byte string. Each must round-trip and appear in
// the file only as an LMC1-prefixed byte array.
TEST(NetworkSettings, PasswordRoundTripsButNeverReachesTheFileInClear) {
  const std::string passwords[] = {"s3cret-Pässwörd ✓", std::string(1024, 'k'), "hunter2!"};
  for (const std::string& password : passwords) {
    SCOPED_TRACE(password.size());
    test::SettingsSandbox sandbox;
    DataHome data;
    const NetworkSettings saved{"custom", "stun:me.example", "turn:relay.example:3478", "ana", password};
    SaveNetworkSettings(saved);
    EXPECT_EQ(LoadNetworkSettings(), saved);
    const std::string file = sandbox.Read();
    EXPECT_NE(file.find("@ByteArray(LMC1"), std::string::npos) << file;
    EXPECT_EQ(file.find(password), std::string::npos) << file;
    // This also looks for the password's Latin-1 bytes, so neither its UTF-8 form nor a
    // single-byte form may appear.
    EXPECT_EQ(file.find(QString::fromStdString(password).toLatin1().toStdString()), std::string::npos);
  }
}

// An empty password is saved as an empty byte array and creates no key folder; the key first
// appears on the ProtectSecret call below.
TEST(NetworkSettings, KeyFileIsPrivateAndMadeOnlyForARealPassword) {
  test::SettingsSandbox sandbox;
  DataHome data;
  SaveNetworkSettings({"none", "", "turn:t", "u", ""});
  EXPECT_FALSE(fs::exists(data.path() / "Lomund"));
  EXPECT_NE(sandbox.Read().find("turnCredential=@ByteArray()"), std::string::npos) << sandbox.Read();
  EXPECT_EQ(LoadNetworkSettings().turnCredential, "");

  const auto first = ProtectSecret("pw");
  struct stat key {}, folder {};
  ASSERT_EQ(::lstat(data.key().c_str(), &key), 0);
  ASSERT_EQ(::lstat(data.key().parent_path().c_str(), &folder), 0);
  EXPECT_TRUE(S_ISREG(key.st_mode));
  // Masked with 07777, the mode must be exactly owner read and write, and the key must be exactly
  // 32 bytes.
  EXPECT_EQ(key.st_mode & 07777, 0600u);
  EXPECT_EQ(key.st_size, 32);
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  EXPECT_EQ(std::distance(fs::directory_iterator(data.key().parent_path()), fs::directory_iterator()), 1)
      << "no temporary file is left beside the key";

  const auto second = ProtectSecret("pw");
  // Both different blobs still open with the one key made by the first call.
  EXPECT_NE(first, second) << "each blob has its own nonce";
  EXPECT_EQ(UnprotectSecret(first), "pw");
  EXPECT_EQ(UnprotectSecret(second), "pw");
}

// Flipping any one bit, cutting the blob short or adding a byte must each make UnprotectSecret
// return empty, so every byte of the blob is checked.
TEST(NetworkSettings, DamagedBlobsAndOtherDataFoldersGiveAnEmptyPassword) {
  DataHome data;
  const std::vector<std::uint8_t> blob = ProtectSecret("relay password");
  ASSERT_EQ(UnprotectSecret(blob), "relay password");
  for (std::size_t at = 0; at < blob.size(); ++at) {
    auto flipped = blob;
    flipped[at] ^= 0x01;
    EXPECT_EQ(UnprotectSecret(flipped), "") << "byte " << at;
  }
  // The sizes 0, 4 and one byte short of the whole blob cover an empty input, a short prefix and a
  // blob missing only its last byte.
  for (const std::size_t size : {std::size_t{0}, std::size_t{4}, blob.size() - 1}) {
    EXPECT_EQ(UnprotectSecret({blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(size)}), "") << size;
  }
  auto longer = blob;
  longer.push_back(0);
  EXPECT_EQ(UnprotectSecret(longer), "");

  // A second DataHome repoints XDG_DATA_HOME at its own folder, so the same blob is now opened
  // against another key location.
  DataHome other;  // now in use
  EXPECT_EQ(UnprotectSecret(blob), "") << "the other folder has no key";
  EXPECT_FALSE(fs::exists(other.key())) << "opening never makes a key";
  ProtectSecret("makes the other key");
  EXPECT_EQ(UnprotectSecret(blob), "") << "another key";
  // After switching back, the first key still opens the blob, so the failed attempts above left
  // that key unchanged.
  data.Use();
  EXPECT_EQ(UnprotectSecret(blob), "relay password");
}

// Eight threads call ProtectSecret together while no key exists. Every blob can open afterwards
// only if all of them used the key that stayed on disk, and the folder must hold that one file.
TEST(NetworkSettings, FirstProtectsRacingForTheKeyAllUseTheOneThatWon) {
  DataHome data;
  constexpr int kThreads = 8;
  std::vector<std::vector<std::uint8_t>> blobs(kThreads);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      blobs[static_cast<std::size_t>(i)] = ProtectSecret("password " + std::to_string(i));
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(UnprotectSecret(blobs[static_cast<std::size_t>(i)]), "password " + std::to_string(i));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(data.key().parent_path()), fs::directory_iterator()), 1);
}

// Each row leaves the key path unusable in its own way: a symlink even to a well-formed key, a
// dangling symlink, a directory, an others-readable file, or a 31-byte file. ProtectSecret must
// then return an empty blob, warn once and never log the secret.
TEST(NetworkSettings, UnusableKeyGivesTheWarningAndAnEmptyBlob) {
  const struct {
    const char* name;
    void (*make)(const fs::path& key, const fs::path& elsewhere);
  } rows[] = {
      {"symlink to a good key",
       [](const fs::path& key, const fs::path& elsewhere) {
         test::WriteFile(elsewhere, std::string(32, 'k'));
         fs::permissions(elsewhere, fs::perms::owner_read | fs::perms::owner_write);
         fs::create_symlink(elsewhere, key);
       }},
      {"dangling symlink", [](const fs::path& key, const fs::path& elsewhere) { fs::create_symlink(elsewhere, key); }},
      {"directory", [](const fs::path& key, const fs::path&) { fs::create_directory(key); }},
      {"readable by others",
       [](const fs::path& key, const fs::path&) {
         test::WriteFile(key, std::string(32, 'k'));
         fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
       }},
      {"wrong size",
       [](const fs::path& key, const fs::path&) {
         test::WriteFile(key, std::string(31, 'k'));
         fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    DataHome data;
    // The folder is made first so that each row can place its file, link or directory at the key
    // path itself.
    fs::create_directories(data.key().parent_path());
    row.make(data.key(), data.path() / "elsewhere.key");
    test::LogCapture log(LogLevel::Warn);
    EXPECT_TRUE(ProtectSecret("pw-never-logged").empty());
    EXPECT_EQ(log.Count(kWarning), 1) << log.text();
    EXPECT_EQ(log.text().find("pw-never-logged"), std::string::npos);
  }
}

// After a save with a good key, each row damages that key. Loading must warn, give an empty
// password and set turnCredentialUnreadable. Saving those settings again must still write the
// other fields but keep the stored blob byte for byte.
TEST(NetworkSettings, PasswordWhoseKeyIsDamagedIsMarkedAndNeverOverwritten) {
  const struct {
    const char* name;
    void (*damage)(const fs::path& key, const fs::path& elsewhere);
  } rows[] = {
      {"truncated", [](const fs::path& key, const fs::path&) { fs::resize_file(key, 16); }},
      {"readable by others",
       [](const fs::path& key, const fs::path&) {
         fs::permissions(key, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
       }},
      {"symlink",
       [](const fs::path& key, const fs::path& elsewhere) {
         fs::rename(key, elsewhere);
         fs::create_symlink(elsewhere, key);
       }},
      {"folder",
       [](const fs::path& key, const fs::path& elsewhere) {
         fs::rename(key, elsewhere);
         fs::create_directory(key);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::SettingsSandbox sandbox;
    DataHome data;
    const NetworkSettings saved{"none", "", "turn:relay.example:3478", "ana", "relay password"};
    SaveNetworkSettings(saved);
    // The key and the blob are read before the damage, so the stored blob can be compared later
    // and the exact key restored.
    const std::string good_key = test::ReadFile(data.key());
    const QByteArray stored = QSettings().value("network/turnCredential").toByteArray();
    ASSERT_TRUE(stored.startsWith("LMC1"));
    row.damage(data.key(), data.path() / "moved.key");

    NetworkSettings loaded;
    {
      test::LogCapture log(LogLevel::Warn);
      loaded = LoadNetworkSettings();
      EXPECT_EQ(log.Count("the saved TURN password could not be read; it has to be entered again"), 1) << log.text();
    }
    EXPECT_EQ(loaded.turnCredential, "");
    EXPECT_TRUE(loaded.turnCredentialUnreadable);
    loaded.turnUser = "bea";
    SaveNetworkSettings(loaded);  // e.g. the dialog's OK with the field left empty
    EXPECT_NE(sandbox.Read().find("turnUser=bea"), std::string::npos) << sandbox.Read();
    EXPECT_EQ(QSettings().value("network/turnCredential").toByteArray(), stored) << "the stored password is kept";

    // Once the key is whole again, the password is back.
    fs::remove_all(data.key());
    test::WriteFile(data.key(), good_key);
    fs::permissions(data.key(), fs::perms::owner_read | fs::perms::owner_write);
    loaded = LoadNetworkSettings();
    EXPECT_EQ(loaded.turnCredential, "relay password");
    EXPECT_FALSE(loaded.turnCredentialUnreadable);
  }
}

// A plain file where the key folder belongs makes the key impossible to create. Saving must then
// warn once and store an empty byte array in place of the password.
TEST(NetworkSettings, KeyFolderThatIsAFileGivesTheWarning) {
  test::SettingsSandbox sandbox;
  DataHome data;
  test::WriteFile(data.path() / "Lomund", "not a folder");
  test::LogCapture log(LogLevel::Warn);
  SaveNetworkSettings({"cloudflare", "", "turn:t", "u", "pw"});
  EXPECT_EQ(log.Count(kWarning), 1) << log.text();
  EXPECT_NE(sandbox.Read().find("turnCredential=@ByteArray()"), std::string::npos) << sandbox.Read();
}

}  // namespace
}  // namespace lomund::ui
