// The stub's configuration file, command-line analysis, log text, text
// conversions and its hash.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "command_line.h"
#include "config.h"
#include "log_text.h"
#include "lomund/test/log_text_cases.h"
#include "lomund/test/temp_dir.h"
#include "sha256.h"
#include "text.h"

namespace {

// Copies a NUL-terminated `Unit` string up to its first NUL, so a buffer filled by the code under
// test compares directly with a `std::u16string`.
std::u16string Text(const Unit* text) { return std::u16string(text); }

// Converts UTF-8 for the stub's functions. UTF-8 never gives more UTF-16 units than it has bytes,
// so `size() + 1` always leaves room for the NUL. Without that extra unit, `Utf8ToUtf16` returns
// 0, as the "abcd" case further down shows.
std::u16string Utf16(const std::string& utf8) {
  std::u16string out(utf8.size() + 1, u'\0');
  // The unit count returned trims the buffer to the converted text and drops the NUL and any
  // unused room.
  out.resize(Utf8ToUtf16(utf8.data(), utf8.size(), out.data(), out.size()));
  return out;
}

// The folder as the stub takes it, with a trailing "/" so the config file's name can be appended
// directly. The returned string ends at the first NUL the conversion wrote.
std::u16string Directory(const lomund::test::TempDir& dir) {
  const std::string path = dir.path().string() + "/";
  Unit out[4096];
  Utf8ToUtf16(path.data(), path.size(), out, 4096);
  return out;
}

// One configuration scenario: the bytes written as lomund-stub.cfg, the expected field values
// after loading, and `loaded`, the expected return value.
struct ConfigCase {
  const char* name;
  std::string file;  // nothing written when empty
  std::u16string match, target, original, pipe;
  bool log;
  bool loaded;
};

// `loaded` is false only with no file or a bare byte order mark. Keys are taken exactly: "pipe "
// is not "pipe", and log is on only for "1", "yes" or "true". A value keeps its leading blanks but
// loses its trailing ones, and the last line for a key wins.
TEST(StubConfigTest, ReadsKeysAsWrittenAndKeepsDefaultsOtherwise) {
  const std::u16string original = u"yt-dlp-lomund-orig.exe";
  // A 2000-unit value makes a 2007-unit line. The line is kept to 1023 units, and 1023 minus the 7
  // of "target=" leaves the expected 1016 'v's.
  const std::string long_value(2000, 'v');
  // 9000 bytes exceed the 8191 read. The line is still cut to 1023 units, so the expected target
  // is again 1016 units.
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
    // Defaults must be set before loading, because the loader overwrites only keys the file names.
    // "original=" shows that an empty value replaces the default rather than keeping it.
    DefaultStubConfig(&config);
    EXPECT_EQ(LoadStubConfig(Directory(dir).c_str(), &config), c.loaded);
    EXPECT_EQ(Text(config.match), c.match);
    EXPECT_EQ(Text(config.target), c.target);
    EXPECT_EQ(Text(config.original), c.original);
    EXPECT_EQ(Text(config.pipe), c.pipe);
    EXPECT_EQ(config.log, c.log);
  }
}

// The name must match as a whole file name at the end of the token. Case is ignored, and either
// slash may precede the name, so "my-yt-dlp.exe" and a bare "yt-dlp" fail.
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
    // Each char16_t is narrowed to one char, which reads correctly for these ASCII tokens.
    SCOPED_TRACE(std::string(c.token, c.token + std::char_traits<char16_t>::length(c.token)));
    EXPECT_EQ(EndsWithFileName(c.token, u"yt-dlp.exe"), c.named);
  }
}

TEST(StubCommandLineTest, ArgvZeroOfTheStubItselfIsAProgramName) {
  // This test program plays the stub: its own file name decides.
  const std::string self = "/some/where/stub_parts_test";
  std::string dash = "-j", link = "https://lomund.app/s/A", empty;
  // argv is `char**`, so `const_cast` is there only to fit that signature.
  char* named[] = {const_cast<char*>(self.c_str()), dash.data()};
  char* unnamed[] = {dash.data(), link.data()};
  char* blank[] = {empty.data(), link.data()};
  // Only an argv[0] whose file name matches this test program's own counts. A flag, an empty first
  // argument, or argc 0 does not.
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
  // A 4-unit buffer holds 3 units of text and the NUL.
  Unit cut[4];
  FirstToken(u"abcdefgh", cut, 4);
  EXPECT_EQ(Text(cut), u"abc");
}

// Backslashes count only before a quote. 2n backslashes give n and toggle quoting, and 2n+1 give n
// and a literal quote: three backslashes then a quote give `\"`. Inside quotes, `""` yields one
// quote. The first argument follows the program-name rule instead, so `"C:\dir\"` ends at its
// quote with the backslash kept.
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
    // Returns how many argument pointers were filled. Each one points into `out` and ends at a
    // NUL.
    const std::size_t count = SplitCommandLine(c.line, out, 128, arguments, 16);
    std::vector<std::u16string> split(arguments, arguments + count);
    EXPECT_EQ(split, c.arguments);
  }
  // Text beyond the room is dropped, never written past it.
  Unit small[8];
  const Unit* arguments[2];
  // With 8 units, "prog" and its NUL take 5, and the second argument gets only what is left. At
  // most 2 pointers are filled.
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
    // The input goes through `Utf16` so that non-ASCII rows reach the stub as proper UTF-16.
    MakeLoggable(Utf16(row.in).c_str(), out, 256);
    EXPECT_EQ(Text(out), Utf16(row.out));
  }
  Unit cut[6];
  // With 6 units of room, the output is cut to 5 units of text plus the NUL, before the
  // credentials part of the link is reached.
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
    // Returns the unit count. For example, 9 bytes become 4 units, because 😀 takes a surrogate
    // pair. Each invalid byte, and each truncated sequence, becomes one U+FFFD.
    EXPECT_EQ(Utf8ToUtf16(c.utf8.data(), c.utf8.size(), out, 64), c.utf16.size());
    EXPECT_EQ(Text(out), c.utf16);
  }
  Unit small[4];
  // "abcd" needs 5 units counting the NUL, so 4 units of room convert nothing and leave an empty
  // string.
  EXPECT_EQ(Utf8ToUtf16("abcd", 4, small, 4), 0U);
  EXPECT_EQ(Text(small), u"");

  char bytes[8];
  const Unit lone[] = {u'a', 0xD800, u'b', 0};
  // A lone surrogate becomes U+FFFD's 3 bytes, so 'a' + 3 + 'b' gives 5 bytes.
  EXPECT_EQ(Utf16ToUtf8(lone, bytes, sizeof bytes), 5U);
  EXPECT_EQ(std::string(bytes), "a\xEF\xBF\xBD" "b");
  // Eight characters plus a NUL need 9 bytes, one more than `bytes` holds, so the result is 0.
  EXPECT_EQ(Utf16ToUtf8(u"abcdefgh", bytes, sizeof bytes), 0U);
}

// Two lowercase hex digits per byte, matching the published digests.
std::string Hex(const std::uint8_t (&digest)[kSha256Bytes]) {
  std::string out;
  for (const std::uint8_t byte : digest) out += fmt::format("{:02x}", byte);
  return out;
}

// Reads digit pairs, and a trailing odd digit is ignored.
std::string Unhex(const std::string& digits) {
  std::string out;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  }
  return out;
}

// The published examples of the hash standard, including a message that
// ends its padding in a second block and one of a million bytes.
TEST(StubSha256Test, MatchesTheStandardsExamples) {
  const struct {
    std::string message;
    std::string digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 20));
    Sha256 whole;
    whole.Add(c.message.data(), c.message.size());
    std::uint8_t digest[kSha256Bytes];
    whole.Finish(digest);
    EXPECT_EQ(Hex(digest), c.digest);
    // The same bytes added in uneven pieces.
    Sha256 pieces;
    // Piece sizes run 1, 4, 13, 40, 24, 73 and onward, always between 1 and 97. They cross 64-byte
    // block edges at shifting offsets, and `std::min` clamps the last piece to the bytes that
    // remain.
    for (std::size_t at = 0, step = 1; at < c.message.size(); at += step, step = step * 3 % 97 + 1) {
      pieces.Add(c.message.data() + at, std::min(step, c.message.size() - at));
    }
    pieces.Finish(digest);
    EXPECT_EQ(Hex(digest), c.digest);
  }
}

// The published test cases of HMAC-SHA-256 (keys shorter than, equal to after
// padding, and longer than a block; the truncated case compares its prefix).
TEST(StubSha256Test, HmacMatchesThePublishedTestCases) {
  const struct {
    std::string key, data, mac;
  } cases[] = {
      {Unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {Unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::string(20, '\x0c'), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.substr(0, 20));
    // The message split in two, as the stub passes label and nonces.
    const std::size_t half = c.data.size() / 2;
    const void* pieces[] = {c.data.data(), c.data.data() + half};
    const std::size_t lengths[] = {half, c.data.size() - half};
    std::uint8_t mac[kSha256Bytes];
    HmacSha256(c.key.data(), c.key.size(), pieces, lengths, 2, mac);
    // The truncated case's expected value has 32 hex digits, so only the first 16 bytes are
    // compared. Every other case compares all 64 digits.
    EXPECT_EQ(Hex(mac).substr(0, c.mac.size()), c.mac);
  }
}

}  // namespace
