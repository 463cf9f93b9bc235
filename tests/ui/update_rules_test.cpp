// The update check's rules: version numbers, what counts as newer, what is
// offered, the answer's format and the skipped version.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lomund/ui/update_check.h"
#include "settings_sandbox.h"

namespace lomund::ui {
namespace {

using Parts = std::vector<std::uint32_t>;

// Each row pairs a version text with the parts ParseVersion must return, or nullopt when it must
// reject the text. The rows pin the grammar. Parts are decimal and separated by dots. One trailing
// dot is allowed ("0.1.4." gives 0,1,4). Leading zeros still read as decimal ("007" gives 7). A
// part may be at most 2147483647, so "2147483648" fails. No empty part, sign, letter, suffix or
// space is accepted anywhere.
TEST(UpdateRules, ParseVersion) {
  const struct {
    const char* text;
    std::optional<Parts> parts;
  } rows[] = {
      {"0.1.3", Parts{0, 1, 3}},
      {"0.1.4.", Parts{0, 1, 4}},
      {"1", Parts{1}},
      {"2147483647.0", Parts{2147483647, 0}},
      {"007.1", Parts{7, 1}},
      {"", std::nullopt},
      {".", std::nullopt},
      {"0..1", std::nullopt},
      {".1", std::nullopt},
      {"0.1.4..", std::nullopt},
      {"-1", std::nullopt},
      {"0.-1", std::nullopt},
      {"+1", std::nullopt},
      {"2147483648", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"0.1.4-beta", std::nullopt},
      {"v1", std::nullopt},
      {"1 .2", std::nullopt},
      {"1.2 ", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(ParseVersion(row.text), row.parts);
  }
}

TEST(UpdateRules, NewerAndOffered) {
  const struct {
    const char* version;
    const char* url;
    const char* skipped;
    bool newer;
    bool offered;
  } rows[] = {
      {"0.1.4", "https://lomund.example/r", "", true, true},
      {"0.2", "https://x", "", true, true},
      {"1", "https://x", "", true, true},
      {"0.1.3.1", "https://x", "", true, true},
      {"0.1.4.", "https://x", "", true, true},
      {"0.1.4", "http://lomund.example/r", "", true, false},
      {"0.1.4", "HTTPS://lomund.example/r", "", true, false},
      {"0.1.4", "https:/", "", true, false},
      {"0.1.4", "https://", "", true, true},
      {"0.1.4", "https://x", "0.1.4", true, false},
      {"0.1.4", "https://x", "0.1.4.", true, true},
      {"0.1.5", "https://x", "0.1.4", true, true},
      {"0.1.3", "https://x", "", false, false},
      {"0.1.3.0", "https://x", "", false, false},
      {"0.1.2", "https://x", "", false, false},
      {"0.0.99", "https://x", "", false, false},
      {"0.1.4-beta", "https://x", "", false, false},
      {"0..1", "https://x", "", false, false},
      {"-1", "https://x", "", false, false},
      {"2147483648", "https://x", "", false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.version);
    SCOPED_TRACE(row.url);
    EXPECT_EQ(IsNewerVersion("0.1.3", row.version), row.newer);
    EXPECT_EQ(IsOffered("0.1.3", {row.version, row.url}, row.skipped), row.offered);
  }
  EXPECT_FALSE(IsNewerVersion("x", "9")) << "a current version that does not parse offers nothing";
  // The parts compare as numbers, not as text: 10 > 2 makes "1.10" newer than "1.2".
  EXPECT_TRUE(IsNewerVersion("1.2", "1.10"));
}

// ParseRelease needs a JSON object with a non-empty string "version" and a string "url", and it
// ignores extra fields. It checks neither the version grammar nor the URL scheme, so "0.1.4-beta"
// with an http URL still parses; IsOffered applies those rules. An array, a bare string, an
// unterminated object, an empty body, a numeric version, or a missing or null url gives nullopt.
TEST(UpdateRules, ParseRelease) {
  const struct {
    const char* body;
    std::optional<std::string> version;
    std::string url;
  } rows[] = {
      {R"({"version":"0.1.4","url":"https://h/r","notes":[1,2]})", "0.1.4", "https://h/r"},
      {R"({"version":"0.1.4-beta","url":"http://h"})", "0.1.4-beta", "http://h"},
      {R"({"version":"","url":"https://h"})", std::nullopt, ""},
      {R"({"version":0.2,"url":"https://h"})", std::nullopt, ""},
      {R"({"version":"0.2"})", std::nullopt, ""},
      {R"({"version":"0.2","url":null})", std::nullopt, ""},
      {R"(["0.2","https://h"])", std::nullopt, ""},
      {R"({"version":"0.2","url":"https://h")", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"\"0.2\"", std::nullopt, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    const std::optional<Release> release = ParseRelease(row.body);
    // ASSERT ends the row before *row.version is read when the two disagree on presence.
    ASSERT_EQ(release.has_value(), row.version.has_value());
    if (release) {
      EXPECT_EQ(release->version, *row.version);
      EXPECT_EQ(release->url, row.url);
    }
  }
}

// A fresh sandbox stores nothing, so the load gives the empty string. After a save, the value must
// read back and appear in the settings text as skippedVersion under an [update] section.
TEST(UpdateRules, SkippedVersionIsKeptInTheSettings) {
  test::SettingsSandbox sandbox;
  EXPECT_EQ(LoadSkippedVersion(), "");
  SaveSkippedVersion("0.1.4");
  EXPECT_EQ(LoadSkippedVersion(), "0.1.4");
  EXPECT_NE(sandbox.Read().find("[update]\nskippedVersion=0.1.4\n"), std::string::npos) << sandbox.Read();
}

}  // namespace
}  // namespace lomund::ui
