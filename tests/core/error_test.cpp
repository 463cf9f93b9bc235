/*
 * Tests the error text helpers: the shortened source path, the messages that the check and fail
 * macros throw, how a failing result code is checked and named, and adding texts for further
 * codes.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <regex>
#include <string>

#include "lomund/error.h"

namespace {

using lomund::HRESULT;

// The rows expect the path from its last src folder on, with backslashes turned into slashes; with
// no src folder, the file and its parent folder; and <unknown> for a null pointer.
TEST(ShortSourcePath, Table) {
  const struct {
    const char* path;
    std::string expected;
  } rows[] = {
      {"a.cpp", "a.cpp"},
      {"src/capture/src/x.cpp", "src/x.cpp"},
      {"C:\\b\\src\\x.cpp", "src/x.cpp"},
      {"/work/apps/lomund-ui/main.cpp", "lomund-ui/main.cpp"},
      {nullptr, "<unknown>"},
  };
  for (const auto& row : rows) EXPECT_EQ(lomund::ShortSourcePath(row.path), row.expected);
}

TEST(Error, CheckTextCarriesLocationSignatureAndFormattedMessage) {
  const int result = 10093;
  try {
    // The text must read short path, line, function signature, then the condition and the
    // formatted message, as the regex spells out.
    LOMUND_CHECK(result == 0, "WSAStartup failed with {}", result);
    FAIL() << "no throw";
  } catch (const std::exception& e) {
    const std::regex expected(
        R"(^core/error_test\.cpp:\d+ virtual void \{anonymous\}::Error_CheckTextCarriesLocationSignatureAndFormattedMessage_Test::TestBody\(\): check failed: result == 0 - WSAStartup failed with 10093$)");
    EXPECT_TRUE(std::regex_match(e.what(), expected)) << e.what();
  }
}

TEST(Error, FailTextIsTheMessageAlone) {
  try {
    LOMUND_FAIL("no H.264 encoder MFT could be initialised");
    FAIL() << "no throw";
  } catch (const std::exception& e) {
    const std::string text = e.what();
    // A plain failure has no check-failed part: the signature is followed by the message alone.
    EXPECT_TRUE(text.ends_with("TestBody(): no H.264 encoder MFT could be initialised")) << text;
    EXPECT_TRUE(text.starts_with("core/error_test.cpp:")) << text;
  }
}

TEST(Error, CopiesKeepTheText) {
  try {
    LOMUND_FAIL("value {}", 7);
    FAIL() << "no throw";
  } catch (const lomund::Error& e) {  // the one place that names the type: a copy's text
    // A copy keeps the same text, formatted arguments included.
    const lomund::Error copy = e;
    EXPECT_STREQ(copy.what(), e.what());
    EXPECT_TRUE(std::string(copy.what()).ends_with("value 7")) << copy.what();
  }
}

HRESULT CountedCall(int& calls, HRESULT result) {
  ++calls;
  return result;
}

TEST(HrError, CheckHrEvaluatesOnceAndThrowsOnlyOnFailure) {
  int calls = 0;
  // A success code other than zero still passes, and the expression runs once.
  LOMUND_CHECK_HR(CountedCall(calls, lomund::S_FALSE));
  EXPECT_EQ(calls, 1);
  try {
    LOMUND_CHECK_HR(CountedCall(calls, lomund::E_FAIL));
    FAIL() << "no throw";
  } catch (const std::exception& e) {
    // The failing call also ran once, before the throw.
    EXPECT_EQ(calls, 2);
    const std::string text = e.what();
    EXPECT_TRUE(text.ends_with(": `CountedCall(calls, lomund::E_FAIL)` failed with 0x80004005 (Unspecified error)"))
        << text;
  }
}

// Known codes get their text in parentheses, an unknown code gets only its hex value, and an errno
// value becomes the code shown with the system's text.
TEST(HResultToString, Table) {
  const struct {
    HRESULT hr;
    std::string expected;
  } rows[] = {
      {lomund::E_FAIL, "0x80004005 (Unspecified error)"},
      {lomund::MakeHResult(0x80FFFF01), "0x80FFFF01"},
      {lomund::HRESULT_TIMEOUT, "0x800705B4 (This operation returned because the timeout period expired.)"},
      {lomund::HResultFromErrno(ENOENT), "0xA0E50002 (No such file or directory)"},
  };
  for (const auto& row : rows) EXPECT_EQ(lomund::HResultToString(row.hr), row.expected);
}

TEST(HResultToString, StandInsAddTheirOwnTexts) {
  static constexpr lomund::HResultText kTexts[] = {{lomund::MakeHResult(0x8EEE0001), "stand-in failure"}};
  // Once registered, this code's text is found like any built-in one.
  lomund::RegisterHResultTexts(kTexts);
  EXPECT_EQ(lomund::HResultToString(lomund::MakeHResult(0x8EEE0001)), "0x8EEE0001 (stand-in failure)");
}

}  // namespace
