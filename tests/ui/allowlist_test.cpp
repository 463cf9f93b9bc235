// The allowlist: which ids it takes, and its strings in the INI file.

#include "lomund/ui/allowlist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings_sandbox.h"

namespace lomund::ui {
namespace {

// A prefixed id that Add accepts; "usr_1234" is refused, so the part after the prefix is checked
// too.
constexpr const char* kUuidId = "usr_0f3e9a52-7c1d-4b86-9e24-5d7a1c3b8f60";
constexpr const char* kLegacyId = "Xq4TmP7wRz";

// Each row runs its steps on a fresh list, checks every Add result, then the whole entry vector. A
// known id keeps its place and takes the new name, and an empty name leaves the stored one as it
// was.
TEST(Allowlist, AddTakesOnlyUserIdsAndRenamesInPlace) {
  struct Step {
    std::string id;
    std::string name;
    bool accepted;
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
    std::vector<AllowlistEntry> after;
  } rows[] = {
      {"append", {{kUuidId, "Ana", true}}, {{kUuidId, "Ana"}}},
      {"rename keeps the place",
       {{kUuidId, "Ana", true}, {kLegacyId, "", true}, {kUuidId, "Ana B.", true}},
       {{kUuidId, "Ana B."}, {kLegacyId, ""}}},
      {"empty name keeps the old one", {{kUuidId, "Ana B.", true}, {kUuidId, "", true}}, {{kUuidId, "Ana B."}}},
      {"legacy id without a name", {{kLegacyId, "", true}}, {{kLegacyId, ""}}},
      {"refused ids",
       {{"usr_1234", "X", false}, {"bob", "", false}, {"", "Y", false}, {" Xq4TmP7wRz", "", false}},
       {}},
      {"ids differing in case are two", {{kLegacyId, "a", true}, {"xQ4TmP7wRz", "b", true}},
       {{kLegacyId, "a"}, {"xQ4TmP7wRz", "b"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Allowlist list;
    // Streaming step.id shows which step failed, because one row may hold several steps.
    for (const Step& step : row.steps) EXPECT_EQ(list.Add(step.id, step.name), step.accepted) << step.id;
    EXPECT_EQ(list.entries, row.after);
  }
}

// The first '|' splits the id from the name, so "A|B" stays the name, and a value with no bar is
// an id alone. Items that fail the id check are dropped. A quoted item keeps its leading space and
// so fails. Duplicates are kept in order, which Add would not allow.
TEST(Allowlist, LoadSplitsAtTheFirstBarAndDropsWhatIsNoId) {
  const struct {
    const char* name;
    std::string stored;  // the value of allowlist= in the file
    std::vector<AllowlistEntry> loaded;
  } rows[] = {
      {"missing key", "", {}},
      {"one string", "Xq4TmP7wRz|", {{kLegacyId, ""}}},
      {"bar in the name", "usr_0f3e9a52-7c1d-4b86-9e24-5d7a1c3b8f60|A|B", {{kUuidId, "A|B"}}},
      {"no bar", "Xq4TmP7wRz", {{kLegacyId, ""}}},
      {"too short", "abc|Someone", {}},
      {"not trimmed", "\" Xq4TmP7wRz|x\", Xq4TmP7wRz|y", {{kLegacyId, "y"}}},
      {"duplicates kept", "Xq4TmP7wRz|a, Xq4TmP7wRz|b", {{kLegacyId, "a"}, {kLegacyId, "b"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::SettingsSandbox sandbox;
    // An empty stored value stands for a file with no [access] group at all, so that row writes
    // only another group.
    sandbox.Write(row.stored.empty() ? "[general]\n" : "[access]\nallowlist=" + row.stored + "\n");
    const Allowlist list = LoadAllowlist();
    EXPECT_EQ(list.entries, row.loaded);
  }
}

TEST(Allowlist, IdsHoldEachIdOnce) {
  // The list is built straight from its entries, not through Add, so a duplicate id can be
  // present; Ids must fold it into a set of two.
  const Allowlist list{{{kLegacyId, "a"}, {kUuidId, ""}, {kLegacyId, "b"}}};
  EXPECT_EQ(list.Ids(), (std::set<std::string>{kLegacyId, kUuidId}));
}

// Each name holds something an INI writer or QSettings could treat specially: commas, quotes,
// bars, a leading @, non-ASCII text, edge spaces, a backslash, a semicolon or brackets. After
// SaveAllowlist it must load back unchanged.
TEST(Allowlist, NamesSurviveTheFileWhateverTheyHold) {
  test::SettingsSandbox sandbox;
  Allowlist saved;
  const std::vector<std::string> names = {
      "Ana, Bob", "say \"hi\"", "a|b|", "@Variant(x)", "@", "Zoë 🎧 ゆき", "", "  blank edges  ", " ", "back\\slash",
      "semi;colon = x", "[group]",
  };
  // Legacy ids of 6 to 20 letters and digits, one per name.
  for (std::size_t i = 0; i < names.size(); ++i) {
    // 100 + i keeps every id the same length; for example i = 0 gives "Legacy100", nine
    // characters.
    ASSERT_TRUE(saved.Add("Legacy" + std::to_string(100 + i), names[i]));
  }
  SaveAllowlist(saved);
  EXPECT_EQ(LoadAllowlist().entries, saved.entries) << sandbox.Read();
}

TEST(Allowlist, OneEntryIsStoredAsItsString) {
  test::SettingsSandbox sandbox;
  Allowlist saved;
  ASSERT_TRUE(saved.Add(kLegacyId, ""));
  SaveAllowlist(saved);
  // A single entry must be written as a bare string rather than a list, so the line ends right
  // after the bar.
  EXPECT_NE(sandbox.Read().find("allowlist=Xq4TmP7wRz|\n"), std::string::npos) << sandbox.Read();
  EXPECT_EQ(LoadAllowlist().entries, saved.entries);
}

TEST(Allowlist, ReadsAHandWrittenFileWithQuotesAndEscapes) {
  test::SettingsSandbox sandbox;
  sandbox.Write(
      "[access]\n"
      "allowlist=\"usr_0f3e9a52-7c1d-4b86-9e24-5d7a1c3b8f60|Ana, Bob\", \"Xq4TmP7wRz|say \\\"hi\\\"\", "
      "Legacy100|@home, Legacy101|Zo\\xeb\n");
  const Allowlist list = LoadAllowlist();
  const std::vector<AllowlistEntry> expected = {
      {kUuidId, "Ana, Bob"}, {kLegacyId, "say \"hi\""}, {"Legacy100", "@home"}, {"Legacy101", "Zo\u00eb"}};
  EXPECT_EQ(list.entries, expected);
}

}  // namespace
}  // namespace lomund::ui
