// The stub's configuration file, command-line analysis, log text and text
// conversions.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_line.h"
#include "config.h"
#include "log_text.h"
#include "lomund/test/log_text_cases.h"
#include "lomund/test/temp_dir.h"
#include "text.h"

namespace {

std::u16string Text(const Unit* text) { return std::u16string(text); }

std::u16string Utf16(const std::string& utf8) {
  std::u16string out(utf8.size() + 1, u'\0');
  out.resize(Utf8ToUtf16(utf8.data(), utf8.size(), out.data(), out.size()));
  return out;
}

std::u16string Directory(const lomund::test::TempDir& dir) {
  const std::string path = dir.path().string() + "/";
  Unit out[4096];
  Utf8ToUtf16(path.data(), path.size(), out, 4096);
  return out;
}

struct ConfigCase {
  const char* name;
  std::string file;  // nothing written when empty
  std::u16string match, target, original, pipe;
  bool log;
  bool loaded;
};

TEST(StubConfigTest, ReadsKeysAsWrittenAndKeepsDefaultsOtherwise) {
  const std::u16string original = u"yt-dlp-lomund-orig.exe";
  const std::string long_value(2000, 'v');
  std::string big_file = "target=" + std::string(9000, 't') + "\n";
  const ConfigCase cases[] = {
      {"no file", "", u"", u"", original, u"", false, false},
      {"only a byte order mark", "\xEF\xBB\xBF", u"", u"", original, u"", false, false},
      {"BOM and CRLF", "\xEF\xBB\xBF# comment\r\npipe=\\\\.\\pipe\\x\r\nlog=1\r\n", u"", u"", original,
       u"\\\\.\\pipe\\x", true, true},
      {"blank before = makes another key", "pipe = x\n", u"", u"", original, u"", false, true},
      {"leading blanks of a value stay", "pipe=  x  \n", u"", u"", original, u"  x", false, true},
      {"log=yes", "log=yes\n", u"", u"", original, u"", true, true},
      {"log=true", "log=true", u"", u"", original, u"", true, true},
      {"log=Yes", "log=Yes\n", u"", u"", original, u"", false, true},
      {"log=on", "log=on\n", u"", u"", original, u"", false, true},
      {"log= 1", "log= 1\n", u"", u"", original, u"", false, true},
      {"last value wins", "log=1\nlog=0\nmatch=a/\nmatch=b/\n", u"b/", u"", original, u"", false, true},
      {"original=", "original=\n", u"", u"", u"", u"", false, true},
      {"line without =", "target\n#target=x\n", u"", u"", original, u"", false, true},
      {"2000-unit line keeps 1023 units, value cut to capacity", "target=" + long_value + "\n", u"",
       std::u16string(1016, u'v'), original, u"", false, true},
      {"only the first 8191 bytes are read", big_file, u"", std::u16string(1016, u't'), original, u"", false, true},
      {"UTF-8 value", "target=rtspt://ä/ü\n", u"", u"rtspt://ä/ü", original, u"", false, true},
  };
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.name);
    lomund::test::TempDir dir;
    if (!c.file.empty()) lomund::test::WriteFile(dir / "lomund-stub.cfg", c.file);
    StubConfig config;
    DefaultStubConfig(&config);
    EXPECT_EQ(LoadStubConfig(Directory(dir).c_str(), &config), c.loaded);
    EXPECT_EQ(Text(config.match), c.match);
    EXPECT_EQ(Text(config.target), c.target);
    EXPECT_EQ(Text(config.original), c.original);
    EXPECT_EQ(Text(config.pipe), c.pipe);
    EXPECT_EQ(config.log, c.log);
  }
}

TEST(StubCommandLineTest, ProgramNameIsAPathEndingInTheStubsFileName) {
  struct Case {
    const char16_t* token;
    bool named;
  } const cases[] = {
      {u"C:\\x\\YT-DLP.EXE", true},  {u"/tmp/t/Tools/yt-dlp.exe", true}, {u"yt-dlp.exe", true},
      {u"C:\\Program Files\\VRChat\\Tools\\yt-dlp.exe", true},          {u"yt-dlp", false},
      {u"my-yt-dlp.exe", false},     {u"/x", false},                     {u"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.token, c.token + std::char_traits<char16_t>::length(c.token)));
    EXPECT_EQ(EndsWithFileName(c.token, u"yt-dlp.exe"), c.named);
  }
}

TEST(StubCommandLineTest, ArgvZeroOfTheStubItselfIsAProgramName) {
  // This test program plays the stub: its own file name decides.
  const std::string self = "/some/where/stub_parts_test";
  std::string dash = "-j", link = "https://lomund.app/s/A", empty;
  char* named[] = {const_cast<char*>(self.c_str()), dash.data()};
  char* unnamed[] = {dash.data(), link.data()};
  char* blank[] = {empty.data(), link.data()};
  EXPECT_TRUE(CommandLineHasProgramName(2, named));
  EXPECT_FALSE(CommandLineHasProgramName(2, unnamed));
  EXPECT_FALSE(CommandLineHasProgramName(2, blank));
  EXPECT_FALSE(CommandLineHasProgramName(0, named));
}

TEST(StubCommandLineTest, RawLineSplitsIntoFirstTokenAndWhatIsPassedOn) {
  struct Case {
    const char16_t* line;
    const char16_t* token;
    bool named;                // as if the token named the stub
    const char16_t* passed_on;
  } const cases[] = {
      {u"\"C:\\Program Files\\VRChat\\Tools\\yt-dlp.exe\" -j https://x/s/A", u"C:\\Program Files\\VRChat\\Tools\\yt-dlp.exe",
       true, u"-j https://x/s/A"},
      {u"yt-dlp.exe \t  --flat \"a b\" \\\"q\\\"", u"yt-dlp.exe", true, u"--flat \"a b\" \\\"q\\\""},
      {u"-j https://x/s/A", u"-j", false, u"-j https://x/s/A"},
      {u"\"unterminated path", u"unterminated path", true, u""},
      {u"\"\"  -J", u"", true, u"-J"},
      {u"", u"", false, u""},
      {u"yt-dlp.exe", u"yt-dlp.exe", true, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.line, c.line + std::char_traits<char16_t>::length(c.line)));
    Unit token[64];
    FirstToken(c.line, token, 64);
    EXPECT_EQ(Text(token), std::u16string(c.token));
    EXPECT_EQ(Text(SkipProgramName(c.line, c.named)), std::u16string(c.passed_on));
  }
  Unit cut[4];
  FirstToken(u"abcdefgh", cut, 4);
  EXPECT_EQ(Text(cut), u"abc");
}

TEST(StubCommandLineTest, SplitsLikeTheSystemsCommandLineToArgv) {
  struct Case {
    const char16_t* line;
    std::vector<std::u16string> arguments;
  } const cases[] = {
      {u"p \"abc\" d e", {u"p", u"abc", u"d", u"e"}},
      {u"p a\\\\\\b d\"e f\"g h", {u"p", u"a\\\\\\b", u"de fg", u"h"}},
      {u"p a\\\\\\\"b c d", {u"p", u"a\\\"b", u"c", u"d"}},
      {u"p a\\\\\\\\\"b c\" d e", {u"p", u"a\\\\b c", u"d", u"e"}},
      {u"p a\"b\"\" c d", {u"p", u"ab\"", u"c", u"d"}},
      {u"p \"a\"\"\"b\" c", {u"p", u"a\"b", u"c"}},
      {u"\"C:\\Program Files\\x.exe\" -j\t[x]", {u"C:\\Program Files\\x.exe", u"-j", u"[x]"}},
      {u"\"C:\\dir\\\"x y", {u"C:\\dir\\", u"x", u"y"}},
      {u"p \"\" a  \t", {u"p", u"", u"a"}},
      {u"\"unterminated", {u"unterminated"}},
      {u"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.line, c.line + std::char_traits<char16_t>::length(c.line)));
    Unit out[128];
    const Unit* arguments[16];
    const std::size_t count = SplitCommandLine(c.line, out, 128, arguments, 16);
    std::vector<std::u16string> split(arguments, arguments + count);
    EXPECT_EQ(split, c.arguments);
  }
  // Text beyond the room is dropped, never written past it.
  Unit small[8];
  const Unit* arguments[2];
  ASSERT_EQ(SplitCommandLine(u"prog a\\\\\\\\\"bcdef g h", small, 8, arguments, 2), 2U);
  EXPECT_EQ(Text(arguments[0]), u"prog");
  EXPECT_EQ(Text(arguments[1]), u"ab");
}

TEST(StubLogTextTest, FollowsTheSameRulesAsLomundUisLog) {
  for (const auto& row : lomund::test::LogTextCases()) {
    // The stub's text ends at its first NUL, so such a row cannot reach it.
    if (row.in.find('\0') != std::string::npos) continue;
    SCOPED_TRACE(row.in);
    Unit out[256];
    MakeLoggable(Utf16(row.in).c_str(), out, 256);
    EXPECT_EQ(Text(out), Utf16(row.out));
  }
  Unit cut[6];
  MakeLoggable(u"https://u:p@host/", cut, 6);
  EXPECT_EQ(Text(cut), u"https");
}

TEST(StubTextTest, ConvertsLikeTheSystemsUtf8CodePage) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  } const cases[] = {
      {"plain", u"plain"},
      {"\xC3\xA4\xE2\x9C\x93\xF0\x9F\x98\x80", u"ä✓😀"},
      {"a\xFFz", u"a\uFFFDz"},
      {"\xC3", u"\uFFFD"},
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate is invalid
      {"\xC0\xAF", u"\uFFFD\uFFFD"},            // so is an over-long form
  };
  for (const Case& c : cases) {
    Unit out[64];
    EXPECT_EQ(Utf8ToUtf16(c.utf8.data(), c.utf8.size(), out, 64), c.utf16.size());
    EXPECT_EQ(Text(out), c.utf16);
  }
  Unit small[4];
  EXPECT_EQ(Utf8ToUtf16("abcd", 4, small, 4), 0U);
  EXPECT_EQ(Text(small), u"");

  char bytes[8];
  const Unit lone[] = {u'a', 0xD800, u'b', 0};
  EXPECT_EQ(Utf16ToUtf8(lone, bytes, sizeof bytes), 5U);
  EXPECT_EQ(std::string(bytes), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(Utf16ToUtf8(u"abcdefgh", bytes, sizeof bytes), 0U);
}

}  // namespace
