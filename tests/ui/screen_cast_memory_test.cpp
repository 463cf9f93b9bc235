// The kept screen-cast choice: what the settings file may hold, and what of
// it comes back as a token to send to the portal.

#include "lomund/ui/screen_cast_memory.h"

#include <gtest/gtest.h>

#include <string>

#include "lomund/test/log_capture.h"
#include "settings_sandbox.h"

namespace lomund::ui {
namespace {

// A saved empty token leaves nothing to load. ForgetScreenCastMemory must also remove the token
// from the file, not merely stop it loading.
TEST(ScreenCastMemory, KeptChoiceComesBackAndCanBeForgotten) {
  const test::SettingsSandbox settings;
  EXPECT_FALSE(LoadScreenCastMemory());
  SaveScreenCastMemory({"3f1c2b7e-0d4a-4e8f-9a61-5b2c7d8e9f01", 1});
  EXPECT_EQ(LoadScreenCastMemory(), (ScreenCastMemory{"3f1c2b7e-0d4a-4e8f-9a61-5b2c7d8e9f01", 1}));
  SaveScreenCastMemory({"", 1});  // the portal gave no new token
  EXPECT_FALSE(LoadScreenCastMemory());
  SaveScreenCastMemory({"abc", 3});
  ForgetScreenCastMemory();
  EXPECT_FALSE(LoadScreenCastMemory());
  EXPECT_EQ(settings.Read().find("abc"), std::string::npos);
}

// Each row stores a choice the portal could not have given: a token over 128 characters, one with
// a space, an escaped newline or nothing, or a types value that is zero, unknown or not a number.
// Loading must refuse it, log why and erase restoreToken from the file.
TEST(ScreenCastMemory, AFileThatHoldsNoTokenThePortalCouldGiveIsForgotten) {
  const struct {
    const char* name;
    std::string file;
  } rows[] = {
      {"too long", "[screenCast]\nrestoreToken=" + std::string(129, 'a') + "\ntypes=1\n"},
      {"a space", "[screenCast]\nrestoreToken=\"ab cd\"\ntypes=1\n"},
      {"a control character", "[screenCast]\nrestoreToken=ab\\ncd\ntypes=1\n"},
      {"no kinds", "[screenCast]\nrestoreToken=abcd\ntypes=0\n"},
      {"an unknown kind", "[screenCast]\nrestoreToken=abcd\ntypes=9\n"},
      {"kinds not a number", "[screenCast]\nrestoreToken=abcd\ntypes=monitor\n"},
      {"empty", "[screenCast]\nrestoreToken=\ntypes=1\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const test::SettingsSandbox settings;
    settings.Write(row.file);
    test::LogCapture log;
    EXPECT_FALSE(LoadScreenCastMemory());
    EXPECT_TRUE(log.Contains("the kept screen-cast choice is not one the desktop gave; forgetting it"));
    EXPECT_EQ(settings.Read().find("restoreToken"), std::string::npos) << "forgotten in the file too";
  }
}

}  // namespace
}  // namespace lomund::ui
