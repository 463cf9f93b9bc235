/*
 * Checks how the daemon reads VRChat's untrusted-URL preference from a Wine user.reg, and the
 * registry reader beneath it. A table of file contents runs through AllowUntrustedUrls, each row
 * in a fresh temporary folder, and each must map to On, Off or Undetermined. A second test reads
 * one key straight from a stream and checks its values, types, decoded names and data in file
 * order.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "lomund/daemon/untrusted_urls.h"
#include "lomund/platform/sys/wine_registry.h"
#include "lomund/test/temp_dir.h"

namespace {

using lomund::daemon::AllowUntrustedUrls;
using lomund::daemon::UntrustedUrls;

// A user.reg as Wine writes it, with the preferences key holding `values`.
std::string UserReg(const std::string& values) {
  // The same value name also sits under the Steam key before the VRChat key and under the Wine key
  // after it. A reader that looked outside the VRChat key would therefore report On in rows that
  // expect Off.
  return "WINE REGISTRY Version 2\n"
         ";; All keys relative to \\\\User\\\\S-1-5-21-0-0-0-1000\n\n"
         "#arch=win64\n\n"
         "[Software\\\\Valve\\\\Steam] 1700000000\n"
         "#time=1da0000000000000\n"
         "\"VRC_ALLOW_UNTRUSTED_URL_h3795044449\"=dword:00000001\n\n"
         "[Software\\\\VRChat\\\\VRChat] 1700000001\n"
         "#time=1da0000000000001\n" +
         values +
         "\n[Software\\\\Wine] 1700000002\n"
         "\"VRC_ALLOW_UNTRUSTED_URL_h1\"=dword:00000001\n";
}

// No file, no registry header or no VRChat key gives Undetermined, and the key without the value
// gives Off. Only a dword decides, 1 On and 0 Off. The exact value name matches in any case, but
// another hash after the prefix counts only when the prefix is in its own case.
TEST(UntrustedUrls, ReadsVRChatsPreferenceFromUserReg) {
  const struct {
    const char* name;
    std::string file;  // empty: no file at all
    UntrustedUrls expected;
  } rows[] = {
      {"no file", "", UntrustedUrls::Undetermined},
      {"no header", "[Software\\\\VRChat\\\\VRChat] 1\n\"VRC_ALLOW_UNTRUSTED_URL_h3795044449\"=dword:00000001\n", UntrustedUrls::Undetermined},
      {"no key", "WINE REGISTRY Version 2\n\n[Software\\\\Other] 1\n", UntrustedUrls::Undetermined},
      {"key without the value", UserReg("\"AudioVolume\"=hex(4):00,00,80,3f\n"), UntrustedUrls::Off},
      {"on", UserReg("\"VRC_ALLOW_UNTRUSTED_URL_h3795044449\"=dword:00000001\n"), UntrustedUrls::On},
      {"off", UserReg("\"VRC_ALLOW_UNTRUSTED_URL_h3795044449\"=dword:00000000\n"), UntrustedUrls::Off},
      {"a quad word", UserReg("\"VRC_ALLOW_UNTRUSTED_URL_h3795044449\"=hex(b):01,00,00,00,00,00,00,00\n"), UntrustedUrls::Undetermined},
      {"a string", UserReg("\"VRC_ALLOW_UNTRUSTED_URL_h3795044449\"=\"1\"\n"), UntrustedUrls::Undetermined},
      {"another hash", UserReg("\"VRC_ALLOW_UNTRUSTED_URL_h12345\"=dword:00000001\n"), UntrustedUrls::On},
      {"another hash, off", UserReg("\"VRC_ALLOW_UNTRUSTED_URL_h12345\"=dword:00000000\n"), UntrustedUrls::Off},
      {"lower case only", UserReg("\"vrc_allow_untrusted_url_h1\"=dword:00000001\n"), UntrustedUrls::Off},
      {"exact name in another case", UserReg("\"vrc_allow_untrusted_url_H3795044449\"=dword:00000001\n"), UntrustedUrls::On},
      {"key in another case", "WINE REGISTRY Version 2\n[software\\\\vrchat\\\\vrchat] 1\n\"VRC_ALLOW_UNTRUSTED_URL_h3795044449\"=dword:00000001\n", UntrustedUrls::On},
      {"after continued hex and escapes",
       UserReg("\"Caf\\xe9 \\\"quoted\\\" \\\\ \\t\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,\\\n"
               "  12,13,14,15\n"
               "\"UnityGraphicsQuality_h1669003810\"=dword:00000003\n"
               "\"VRC_ALLOW_UNTRUSTED_URL_h3795044449\"=dword:00000001\n"),
       UntrustedUrls::On},
      {"CR LF lines", "WINE REGISTRY Version 2\r\n[Software\\\\VRChat\\\\VRChat] 1\r\n\"VRC_ALLOW_UNTRUSTED_URL_h3795044449\"=dword:00000000\r\n", UntrustedUrls::Off},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    lomund::test::TempDir dir;
    // The no-file row writes nothing, so AllowUntrustedUrls is handed a path that does not exist.
    if (!row.file.empty()) lomund::test::WriteFile(dir / "user.reg", row.file);
    EXPECT_EQ(AllowUntrustedUrls(dir / "user.reg"), row.expected);
  }
}

TEST(UntrustedUrls, RegistryReaderKeepsValuesAndEscapesInFileOrder) {
  std::istringstream in(UserReg(
      "@=\"default\"\n"
      "\"Caf\\xe9\\x4e2d\"=str(2):\"%PATH%\"\n"
      "\"tab\\there\\033\"=hex:01,02,\\\n  03,\\\n  04\n"
      "\"d\"=dword:0000002a\n"));
  // The key path is given in upper case and is still found, so key names are compared without
  // regard to case.
  const auto key = lomund::platform::RegKey::Read(in, u"SOFTWARE\\VRCHAT\\VRCHAT");
  ASSERT_TRUE(key.has_value());
  ASSERT_EQ(key->Values().size(), 4u);
  EXPECT_EQ(key->Values()[0].name, u"");
  EXPECT_EQ(key->Values()[0].type, lomund::platform::kRegSz);
  EXPECT_EQ(key->Values()[1].name, u"Caf\u00e9\u4e2d");
  EXPECT_EQ(key->Values()[1].type, 2u);
  // Names decode into UTF-16. \x takes the hex digits that follow, and \t and the octal \033 each
  // give one character. The hex data spread over continuation lines joins into four bytes.
  EXPECT_EQ(key->Values()[2].name, std::u16string(u"tab\there\033"));
  EXPECT_EQ(key->Values()[2].data, (std::vector<std::uint8_t>{1, 2, 3, 4}));
  ASSERT_NE(key->Find(u"D"), nullptr);
  // A dword is stored as four little-endian bytes, and Find matches the name d although it is
  // asked for D.
  EXPECT_EQ(key->Find(u"D")->data, (std::vector<std::uint8_t>{0x2a, 0, 0, 0}));
  EXPECT_EQ(lomund::daemon::UntrustedUrlsSettingHint(), "Settings, then Comfort & Safety, then Allow Untrusted URLs");
}

}  // namespace
