/*
 * Checks how XdgBaseDir picks the data or state base folder. An absolute XDG variable is returned
 * as it is. An unset, empty or relative one gives .local/share or .local/state under HOME. An
 * unset or relative HOME falls back to the effective user's home from the password database.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "xdg_base_dir.h"

namespace {

namespace fs = std::filesystem;
using lomund::platform::XdgBase;
using lomund::platform::XdgBaseDir;

// Setting overwrites any value already there (the last argument is 1), so a case never sees a
// value left by the case before it.
void SetOrUnset(const char* name, const char* value) {
  if (value == nullptr) {
    ::unsetenv(name);
  } else {
    ::setenv(name, value, 1);
  }
}

TEST(XdgBaseDirTest, AbsoluteVariableElseTheFolderUnderHome) {
  // Read once here because the cases without a usable HOME expect this folder.
  const passwd* entry = ::getpwuid(::geteuid());
  ASSERT_NE(entry, nullptr);
  const fs::path account_home = entry->pw_dir;
  const struct {
    const char* name;
    XdgBase base;
    const char* variable;  // nullptr: unset
    const char* home;      // nullptr: unset
    fs::path expected;
  } cases[] = {
      {"data variable", XdgBase::kData, "/x/data", "/h", "/x/data"},
      {"state variable", XdgBase::kState, "/x/state", "/h", "/x/state"},
      {"data variable unset", XdgBase::kData, nullptr, "/h", "/h/.local/share"},
      {"state variable unset", XdgBase::kState, nullptr, "/h", "/h/.local/state"},
      {"relative data variable is ignored", XdgBase::kData, "x/data", "/h", "/h/.local/share"},
      {"relative state variable is ignored", XdgBase::kState, "x/state", "/h", "/h/.local/state"},
      {"empty state variable is ignored", XdgBase::kState, "", "/h", "/h/.local/state"},
      {"data without HOME: the account's home", XdgBase::kData, nullptr, nullptr, account_home / ".local/share"},
      {"state without HOME: the account's home", XdgBase::kState, nullptr, nullptr, account_home / ".local/state"},
      {"relative HOME is ignored", XdgBase::kState, nullptr, "h", account_home / ".local/state"},
      {"variable wins without HOME", XdgBase::kData, "/x/data", nullptr, "/x/data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The other base's variable holds the absolute "/other", so reading the wrong variable would
    // return "/other" and fail the case.
    SetOrUnset("XDG_DATA_HOME", c.base == XdgBase::kData ? c.variable : "/other");
    SetOrUnset("XDG_STATE_HOME", c.base == XdgBase::kState ? c.variable : "/other");
    SetOrUnset("HOME", c.home);
    EXPECT_EQ(XdgBaseDir(c.base), c.expected);
  }
}

}  // namespace
