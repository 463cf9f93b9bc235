/*
 * Tests logging, mostly through helper programs run as child processes, so that each has its own
 * environment and stderr: the threshold taken from LOMUND_LOG, the line format in two time zones,
 * control characters in messages, and whether a second log file takes over. The LogFile tests that
 * open files inside this process each work in their own temporary folder. They check file modes,
 * rotation at a size cap or on restart, and that a failed open keeps the current file. They end by
 * moving the log to a closing file in their own folder.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lomund/log.h"
#include "lomund/test/process.h"
#include "lomund/test/temp_dir.h"
#include "lomund/utf.h"

namespace {

using lomund::test::BuildPath;
using lomund::test::ProcessOptions;
using lomund::test::RunProcess;

// Splits on newlines; a final newline adds no empty line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The level labels of the probe's lines, in order.
std::string Labels(const std::string& err) {
  std::string labels;
  // Labels are padded to five characters, and the first letter alone tells the level: all five
  // levels give tdiwe.
  static const std::regex kLine(R"(^\d\d:\d\d:\d\d\.\d{3} (trace|debug|info |warn |error) )");
  for (const std::string& line : Lines(err)) {
    std::smatch m;
    if (std::regex_search(line, m, kLine)) labels += m[1].str().substr(0, 1);
  }
  return labels;
}

// Minutes since midnight of an HH:MM text: 13:07 gives 787.
int MinuteOfDay(const std::string& hh_mm) { return std::stoi(hh_mm.substr(0, 2)) * 60 + std::stoi(hh_mm.substr(3, 2)); }

TEST(Log, ThresholdFromEnvironment) {
  struct Row {
    std::optional<std::string> value;
    bool debug_flag;
    std::string labels;  // first letters of the levels written
  } rows[] = {
      {std::nullopt, false, "we"},
      {"", false, "we"},
      {"TRACE", false, "we"},
      {" trace", false, "we"},
      {std::string(40, 'x'), false, "we"},
      {"trace", false, "tdiwe"},
      {"debug", false, "diwe"},
      {"info", false, "iwe"},
      {"error", false, "e"},
      {"error", true, "diwe"},
  };
  // Unset, empty, upper-case, space-led and over-long values all leave the warn threshold; --debug
  // lowers even an error threshold to debug.
  for (const Row& row : rows) {
    ProcessOptions options;
    options.env["LOMUND_LOG"] = row.value;
    std::vector<std::string> argv = {BuildPath("tests/support/log_probe")};
    if (row.debug_flag) argv.push_back("--debug");
    const auto result = RunProcess(argv, options);
    ASSERT_EQ(result.exit_code, 0);
    EXPECT_EQ(Labels(result.err), row.labels) << "LOMUND_LOG=" << row.value.value_or("(unset)");
  }
}

TEST(Log, ToleratedFailureIsWrittenWhateverTheThreshold) {
  ProcessOptions options;
  options.env["LOMUND_LOG"] = "error";
  // A tolerated failure is written at warn even though the threshold is error.
  const auto result = RunProcess({BuildPath("tests/support/log_probe"), "--tolerated"}, options);
  ASSERT_EQ(result.exit_code, 0);
  EXPECT_NE(result.err.find("warn  main@"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("`lomund::E_FAIL` failed with 0x80004005 (Unspecified error) (continuing)"),
            std::string::npos)
      << result.err;
}

TEST(Log, LineFormatInTwoTimeZones) {
  for (const std::string tz : {"UTC", "NPT-5:45"}) {
    ProcessOptions options;
    options.env["TZ"] = tz;
    options.env["LOMUND_LOG"] = "warn";
    // date runs in the same zone just before the probe, so the probe's minute is the same or one
    // later.
    const auto date = RunProcess({"/bin/date", "+%H:%M"}, options);
    const auto result = RunProcess({BuildPath("tests/support/log_probe"), "--text", "hello {} world"}, options);
    ASSERT_EQ(result.exit_code, 0);
    const auto lines = Lines(result.err);
    ASSERT_EQ(lines.size(), 2u) << result.err;
    const std::regex line(R"(^(\d\d:\d\d):\d\d\.\d{3} warn  main@\d+: hello \{\} world$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, line)) << lines[0];
    // The minute may tick between the two programs.
    const int apart = (MinuteOfDay(m[1].str()) - MinuteOfDay(date.out) + 1440) % 1440;
    EXPECT_LE(apart, 1) << tz << ": " << lines[0] << " vs date " << date.out;
  }
}

TEST(Log, ControlCharactersCannotForgeLines) {
  ProcessOptions options;
  options.env["LOMUND_LOG"] = "error";
  const auto result =
      RunProcess({BuildPath("tests/support/log_probe"), "--text", "a\r\n00:00:00.000 error forged@1: x\x1b[2J\x7f"}, options);
  const auto lines = Lines(result.err);
  ASSERT_EQ(lines.size(), 1u) << result.err;
  EXPECT_NE(lines[0].find(": a??00:00:00.000 error forged@1: x?[2J?"), std::string::npos) << lines[0];
}

TEST(Log, LevelNames) {
  EXPECT_EQ(lomund::LogLevelName(lomund::LogLevel::Info), "info ");
  EXPECT_EQ(lomund::LogLevelName(lomund::LogLevel::Warn), "warn ");
  // A level outside the known ones is named by five question marks; a null text parses to the
  // default given.
  EXPECT_EQ(lomund::LogLevelName(static_cast<lomund::LogLevel>(7)), "?????");
  EXPECT_EQ(lomund::ParseLogLevel(nullptr, lomund::LogLevel::Info), lomund::LogLevel::Info);
}

class LogFile : public ::testing::Test {
 protected:
  // Each test gets its own temporary folder.
  lomund::test::TempDir dir_;
};

TEST_F(LogFile, ManyThreadsWriteWholeLinesInTheSameOrderToBothOutputs) {
  const auto path = dir_ / "many.log";
  // In a child, so that its stderr can be captured whole.
  ProcessOptions options;
  options.env["LOMUND_LOG"] = "info";
  const auto result = RunProcess({BuildPath("tests/core/log_threads_probe"), path.string()}, options);
  ASSERT_EQ(result.exit_code, 0) << result.err.substr(0, 2000);
  const auto err_lines = Lines(result.err);
  const auto file_lines = Lines(lomund::test::ReadFile(path));
  // 8 threads times 2000 lines, each line whole and in the same order on stderr and in the file.
  ASSERT_EQ(err_lines.size(), 8u * 2000u);
  EXPECT_EQ(err_lines, file_lines);
  const std::regex whole(R"(^\d\d:\d\d:\d\d\.\d{3} info  \S+@\d+: thread \d line \d+ x{100}$)");
  for (const auto& line : err_lines) ASSERT_TRUE(std::regex_match(line, whole)) << line;
}

TEST_F(LogFile, SecondFileTakesOverAndFailuresKeepTheOld) {
  const auto first = dir_ / "first.log";
  const auto second = dir_ / "second.log";
  const auto target = dir_ / "target";
  lomund::test::WriteFile(target, "keep me");
  // A link to a file that must stay untouched, to show that the log refuses to open through it.
  ASSERT_EQ(::symlink(target.c_str(), (dir_ / "link.log").c_str()), 0);
  const auto non_ascii = dir_ / "j\xc3\xa4mf\xc3\xb6r.log";

  ProcessOptions options;
  options.env["LOMUND_LOG"] = "warn";
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), BuildPath("tests/support/log_probe"));
    return RunProcess(args, options);
  };
  // The second open takes over: the first file stays empty and the second gets both lines.
  EXPECT_EQ(run({"--open", first.string(), "--open", second.string()}).exit_code, 0);
  EXPECT_EQ(lomund::test::ReadFile(first), "");
  EXPECT_EQ(Lines(lomund::test::ReadFile(second)).size(), 2u);

  // Through the link or at a folder, the probe exits with 2, and the linked file keeps its text.
  EXPECT_EQ(run({"--open", (dir_ / "link.log").string()}).exit_code, 2);
  EXPECT_EQ(lomund::test::ReadFile(target), "keep me");
  EXPECT_EQ(run({"--open", dir_.path().string()}).exit_code, 2);

  // A name with UTF-8 letters opens as well, after its conversion to a wide string.
  EXPECT_EQ(run({"--open", non_ascii.string()}).exit_code, 0);
  EXPECT_EQ(Lines(lomund::test::ReadFile(non_ascii)).size(), 2u);
}

mode_t ModeOf(const std::filesystem::path& path) {
  struct stat status {};
  // A failed stat gives 07777, a mode no check expects, so the comparison fails instead of passing
  // by chance.
  if (::stat(path.c_str(), &status) != 0) return 07777;
  return status.st_mode & 07777;
}

TEST_F(LogFile, IsReadableByItsUserAloneWhateverTheUmaskAndWhateverWasThere) {
  const auto fresh = dir_ / "fresh.log";
  const auto earlier = dir_ / "earlier.log";
  lomund::test::WriteFile(earlier, "old lines");
  ASSERT_EQ(::chmod(earlier.c_str(), 0666), 0);
  // With umask 0 nothing narrows a new file's mode, so 0600 shows the library itself sets it; the
  // existing 0666 file must be narrowed too.
  const mode_t previous = ::umask(0);
  const bool opened_fresh = lomund::OpenLogFile(lomund::Utf8ToWide(fresh.string()));
  const bool opened_earlier = lomund::OpenLogFile(lomund::Utf8ToWide(earlier.string()));
  ::umask(previous);
  ASSERT_TRUE(opened_fresh);
  ASSERT_TRUE(opened_earlier);
  EXPECT_EQ(ModeOf(fresh), 0600u);
  EXPECT_EQ(ModeOf(earlier), 0600u);
  // The later open is the one in use.
  EXPECT_EQ(lomund::LogFilePath(), lomund::Utf8ToWide(earlier.string()));
  ASSERT_TRUE(lomund::OpenLogFile(lomund::Utf8ToWide((dir_ / "closing.log").string())));
}

TEST_F(LogFile, AtItsCapTheFileMovesAsideOnceAndANewOneStarts) {
  const auto path = dir_ / "capped.log";
  const auto older = dir_ / "capped.log.1";
  lomund::test::WriteFile(older, "from before");
  // A 1000-byte cap that 100 error lines outgrow, so the file rotates during the loop.
  constexpr std::uint64_t kCap = 1000;
  ASSERT_TRUE(lomund::OpenLogFile(lomund::Utf8ToWide(path.string()), kCap));
  for (int i = 0; i < 100; ++i) {
    lomund::WriteLog(lomund::LogLevel::Error, fmt::format("line {:03}", i), std::source_location::current());
  }
  ASSERT_TRUE(lomund::OpenLogFile(lomund::Utf8ToWide((dir_ / "closing.log").string())));

  const auto current = Lines(lomund::test::ReadFile(path));
  const auto moved = Lines(lomund::test::ReadFile(older));
  EXPECT_LE(std::filesystem::file_size(path), kCap);
  EXPECT_LE(std::filesystem::file_size(older), kCap);
  // Rotation keeps one copy: the earlier .1 file is replaced and no .2 file appears.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "capped.log.2"));
  EXPECT_EQ(ModeOf(older), 0600u);
  EXPECT_EQ(ModeOf(path), 0600u);
  // The two files hold the latest lines, in order, without a gap.
  ASSERT_FALSE(current.empty());
  ASSERT_FALSE(moved.empty());
  EXPECT_TRUE(current.back().ends_with("line 099")) << current.back();
  std::vector<std::string> both = moved;
  both.insert(both.end(), current.begin(), current.end());
  const int first = 100 - static_cast<int>(both.size());
  EXPECT_GT(first, 0);
  for (std::size_t i = 0; i < both.size(); ++i) {
    EXPECT_TRUE(both[i].ends_with(fmt::format("line {:03}", first + static_cast<int>(i)))) << both[i];
  }
}

// A start opens the file anew: the previous run's lines stay as the rotated
// copy (an empty file leaves the older copy alone).
TEST_F(LogFile, TheEarlierRunsLinesBecomeTheRotatedCopy) {
  const auto path = dir_ / "restarted.log";
  const auto older = dir_ / "restarted.log.1";
  lomund::test::WriteFile(older, "from two runs ago\n");
  // An empty current file is not rotated when opened, so the older copy stays.
  lomund::test::WriteFile(path, "");
  ASSERT_TRUE(lomund::OpenLogFile(lomund::Utf8ToWide(path.string())));
  lomund::WriteLog(lomund::LogLevel::Error, "first run", std::source_location::current());
  EXPECT_EQ(lomund::test::ReadFile(older), "from two runs ago\n");

  // Widened, so the reopen must bring both the rotated copy and the new file back to 0600.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  // This open moves the first run's file to .1, replacing the copy from two runs ago.
  ASSERT_TRUE(lomund::OpenLogFile(lomund::Utf8ToWide(path.string())));
  lomund::WriteLog(lomund::LogLevel::Error, "second run", std::source_location::current());
  ASSERT_TRUE(lomund::OpenLogFile(lomund::Utf8ToWide((dir_ / "closing.log").string())));

  const auto current = Lines(lomund::test::ReadFile(path));
  const auto earlier = Lines(lomund::test::ReadFile(older));
  ASSERT_EQ(current.size(), 1u);
  EXPECT_TRUE(current[0].ends_with("second run")) << current[0];
  ASSERT_EQ(earlier.size(), 1u);
  EXPECT_TRUE(earlier[0].ends_with("first run")) << earlier[0];
  EXPECT_EQ(ModeOf(older), 0600u);
  EXPECT_EQ(ModeOf(path), 0600u);
}

TEST_F(LogFile, FailedOpenKeepsWritingToThePreviousFile) {
  const auto path = dir_ / "in-process.log";
  ASSERT_TRUE(lomund::OpenLogFile(lomund::Utf8ToWide(path.string())));
  // A folder cannot be opened; the call fails and logging stays on the earlier file.
  EXPECT_FALSE(lomund::OpenLogFile(lomund::Utf8ToWide(dir_.path().string())));
  lomund::WriteLog(lomund::LogLevel::Error, "still here", std::source_location::current());
  EXPECT_NE(lomund::test::ReadFile(path).find("still here\n"), std::string::npos);
  // Leave the file to the other process-wide tests' own temporary folders.
  ASSERT_TRUE(lomund::OpenLogFile(lomund::Utf8ToWide((dir_ / "closing.log").string())));
}

}  // namespace
