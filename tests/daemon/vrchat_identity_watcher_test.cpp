/*
 * Tests how the daemon learns which VRChat account is signed in from VRChat's output logs.
 * ParseAuthenticatedUser and LooksLikeUserId are checked on tables of text. A
 * VRChatIdentityWatcher over a temporary folder is then polled while logs are appended, replaced
 * and back-dated, and Poll must return true only when it has just read a new authenticated-user
 * line. The last test points the watcher at the default folder through an environment variable and
 * creates that folder only after the first poll.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "lomund/daemon/vrchat_identity_watcher.h"
#include "lomund/test/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using lomund::daemon::LooksLikeUserId;
using lomund::daemon::ParseAuthenticatedUser;
using lomund::daemon::VRChatAccount;
using lomund::daemon::VRChatIdentityWatcher;

// A prefixed id with mixed-case hex digits, 40 characters in all.
constexpr const char* kUuid = "usr_0123abcd-0123-4567-89ab-CDEF01234567";

void Append(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

// Sets both access and modification time, so the watcher's choice of newest log rests on these
// values and not on when the bytes were written. The tests reset them after each append to show
// that growth is noticed without a newer time.
void SetModified(const fs::path& path, std::time_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::string Marker(const std::string& name, const std::string& id) {
  return "2026.12.14 20:00:00 Log        -  User Authenticated: " + name + " (" + id + ")\r\n";
}

// The text must end in a space, an opening parenthesis, a valid id and a closing parenthesis, with
// only whitespace after it. A name holding parentheses fails, as does nothing at all before the
// parenthesis, while an empty name after a space is accepted.
TEST(VRChatIdentity, ParsesTheTextAfterTheMarker) {
  const struct {
    std::string rest;
    bool ok;
    std::string name;
    std::string id;
  } rows[] = {
      {std::string("Some Name (") + kUuid + ")\r\n", true, "Some Name", kUuid},
      {"Name (abc123)", true, "Name", "abc123"},
      {"Name (abc123)  \t", true, "Name", "abc123"},
      {"Name (abc12)", false, "", ""},
      {"Name (abc_123)", false, "", ""},
      {"Odd (Name) (abc123)", false, "", ""},
      {"(abc123)", false, "", ""},
      {" (abc123)", true, "", "abc123"},
      {"Name (abc123", false, "", ""},
      {"", false, "", ""},
      {")", false, "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.rest);
    VRChatAccount account{"before", "before"};
    EXPECT_EQ(ParseAuthenticatedUser(row.rest, account), row.ok);
    if (row.ok) {
      EXPECT_EQ(account.display_name, row.name);
      EXPECT_EQ(account.user_id, row.id);
    } else {
      // A failed parse must leave the id that was already there untouched.
      EXPECT_EQ(account.user_id, "before");
    }
  }
}

// Two forms pass. The first is usr_ followed by a 36-character UUID whose hex digits may be either
// case. The second is a plain letters-and-digits id of 6 to 20 characters. A prefix written in
// upper case fails both.
TEST(VRChatIdentity, RecognisesUserIds) {
  const struct {
    std::string id;
    bool ok;
  } rows[] = {
      {kUuid, true},
      {"usr_0123abcd-0123-4567-89ab-cdef01234567", true},
      {"usr_0123abcd-0123-4567-89ab-CDEF0123456", false},     // 39 characters
      {"usr_0123abcd-0123-4567-89ab-CDEF012345678", false},   // 41: also too long for a legacy id
      {"usr_0123abcd_0123-4567-89ab-CDEF01234567", false},    // '_' where '-' belongs
      {"usr_0123abcg-0123-4567-89ab-CDEF01234567", false},    // not hexadecimal
      {"USR_0123abcd-0123-4567-89ab-CDEF01234567", false},
      {"abc123", true},
      {"ABCDEFGHIJ0123456789", true},
      {"ABCDEFGHIJ01234567890", false},
      {"abc12", false},
      {"abc 12", false},
      {"", false},
  };
  for (const auto& row : rows) EXPECT_EQ(LooksLikeUserId(row.id), row.ok) << row.id;
}

class IdentityWatcherTest : public ::testing::Test {
 protected:
  lomund::test::TempDir folder_;
  // Declared after folder_, so the folder exists and has its path when the watcher is built from
  // it.
  VRChatIdentityWatcher watcher_{folder_.path()};
};

TEST_F(IdentityWatcherTest, FollowsTheNewestLogAcrossPolls) {
  EXPECT_FALSE(watcher_.Poll());  // no log yet
  const fs::path first = folder_ / "output_log_2026-12-14_20-00-00.txt";
  Append(first, "noise\n" + Marker("Some Name", kUuid));
  SetModified(first, 1000);
  EXPECT_TRUE(watcher_.Poll());
  EXPECT_EQ(watcher_.Account().display_name, "Some Name");
  EXPECT_EQ(watcher_.Account().user_id, kUuid);
  EXPECT_EQ(watcher_.LogPath(), first);

  // A marker line split across polls is read once its line feed arrives.
  Append(first, "2026.12.14 Log - User Authenticated: Other (abc123");
  SetModified(first, 1000);
  EXPECT_FALSE(watcher_.Poll());
  Append(first, ")\n");
  SetModified(first, 1000);
  EXPECT_TRUE(watcher_.Poll());
  EXPECT_EQ(watcher_.Account().user_id, "abc123");

  // Names that only look like logs are ignored, however new.
  for (const char* name : {"Output_log_x.txt", "output_log_x.TXT", "output_lo.txt"}) {
    Append(folder_ / name, Marker("Wrong", "wrong123"));
    SetModified(folder_ / name, 5000);
  }
  EXPECT_FALSE(watcher_.Poll());

  // A newer log: read from its start, the account kept until a marker.
  const fs::path second = folder_ / "output_log_2026-12-14_21-00-00.txt";
  Append(second, "start\n");
  SetModified(second, 2000);
  // Switching to a newer log is not by itself a change of account. Poll is false here while
  // LogPath already names the new file.
  EXPECT_FALSE(watcher_.Poll());
  EXPECT_EQ(watcher_.LogPath(), second);
  EXPECT_EQ(watcher_.Account().user_id, "abc123");
  Append(second, Marker("Third", "third123"));
  SetModified(second, 2000);
  EXPECT_TRUE(watcher_.Poll());
  EXPECT_EQ(watcher_.Account().display_name, "Third");
}

TEST_F(IdentityWatcherTest, RereadsALogThatShrank) {
  const fs::path log = folder_ / "output_log_a.txt";
  Append(log, std::string(5000, 'x') + "\n" + Marker("Long", "long123"));
  EXPECT_TRUE(watcher_.Poll());
  // The file now holds fewer bytes than had already been read, so the watcher reads it again from
  // the start instead of waiting for it to grow past the old offset.
  lomund::test::WriteFile(log, Marker("Short", "short123"));
  EXPECT_TRUE(watcher_.Poll());
  EXPECT_EQ(watcher_.Account().display_name, "Short");
}

TEST_F(IdentityWatcherTest, OfEqualTimesTheSmallestNameWins) {
  for (const char* name : {"output_log_c.txt", "output_log_a.txt", "output_log_b.txt"}) {
    Append(folder_ / name, Marker(name, "abc123"));
    SetModified(folder_ / name, 3000);
  }
  // All three share one time, and the name that sorts first wins, although it was not the first
  // one written.
  EXPECT_EQ(lomund::daemon::NewestOutputLog(folder_.path()), folder_ / "output_log_a.txt");
  EXPECT_TRUE(watcher_.Poll());
  EXPECT_EQ(watcher_.Account().display_name, "output_log_a.txt");
}

TEST_F(IdentityWatcherTest, DropsAnOverlongLineAndReadsOn) {
  const fs::path log = folder_ / "output_log_a.txt";
  // One byte more than 2^20 with no line feed. The next append finishes that dropped line, and
  // Poll must still find the full marker line after it.
  Append(log, std::string(1048577, 'x'));
  EXPECT_FALSE(watcher_.Poll());
  Append(log, "User Authenticated: Lost (lost123)\n" + Marker("After", "after123"));
  EXPECT_TRUE(watcher_.Poll());
  EXPECT_EQ(watcher_.Account().display_name, "After");
}

TEST_F(IdentityWatcherTest, DoesNotOpenTheLogWithoutNewBytes) {
  const fs::path log = folder_ / "output_log_a.txt";
  Append(log, Marker("Some Name", kUuid));
  EXPECT_TRUE(watcher_.Poll());

  // An inotify watch for opens of the log. The non-blocking read below fails when no open has
  // happened since the last read.
  const int inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(inotify, 0);
  ASSERT_GE(::inotify_add_watch(inotify, log.c_str(), IN_OPEN), 0);
  char events[4096];
  EXPECT_FALSE(watcher_.Poll());
  EXPECT_LT(::read(inotify, events, sizeof events), 0) << "the log was opened";
  Append(log, "more\n");
  // The new bytes hold no marker, so Poll is false, yet the file had to be opened to read them.
  EXPECT_FALSE(watcher_.Poll());
  EXPECT_GT(::read(inotify, events, sizeof events), 0);
  ::close(inotify);
}

// VRChat's first run under Proton makes its prefix after the watcher
// started; the watcher on the default folder finds it then.
TEST(VRChatIdentityDefaultFolder, FindsAFolderThatAppearsLater) {
  lomund::test::TempDir root;
  const fs::path prefix = root / "pfx";
  // The old value is copied before setenv runs, since setenv may replace the string that getenv
  // pointed to.
  const char* const previous = std::getenv("LOMUND_VRCHAT_PREFIX");
  const std::string kept = previous ? previous : "";
  ::setenv("LOMUND_VRCHAT_PREFIX", prefix.c_str(), 1);
  // An empty path makes the watcher look for the default log folder inside the prefix named by
  // LOMUND_VRCHAT_PREFIX. A folder missing at first is looked for again on later polls.
  VRChatIdentityWatcher watcher{fs::path()};
  EXPECT_FALSE(watcher.Poll());

  const fs::path users = prefix / "drive_c" / "users" / "steamuser";
  fs::create_directories(users / "AppData" / "LocalLow");
  EXPECT_FALSE(watcher.Poll());  // the prefix, but no VRChat folder yet
  const fs::path folder = users / "AppData" / "LocalLow" / "VRChat" / "VRChat";
  fs::create_directories(folder);
  Append(folder / "output_log_2026-12-14_20-00-00.txt", Marker("Some Name", kUuid));
  EXPECT_TRUE(watcher.Poll());
  EXPECT_EQ(watcher.Account().user_id, kUuid);
  EXPECT_EQ(watcher.LogPath(), folder / "output_log_2026-12-14_20-00-00.txt");

  if (previous) {
    ::setenv("LOMUND_VRCHAT_PREFIX", kept.c_str(), 1);
  } else {
    ::unsetenv("LOMUND_VRCHAT_PREFIX");
  }
}

}  // namespace
