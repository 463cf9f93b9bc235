#include <gtest/gtest.h>

#include "lomund/utf.h"

namespace {

TEST(Utf, RoundTripsAndReplacesInvalidInput) {
  const std::string text = "a\xc3\xa4\xe2\x82\xac\xf0\x9f\x8e\xa5";
  EXPECT_EQ(lomund::Utf8ToWide(text), std::wstring(L"a\u00e4\u20ac\U0001F3A5"));
  EXPECT_EQ(lomund::WideToUtf8(lomund::Utf8ToWide(text)), text);
  const struct {
    std::string in;
    std::wstring out;
  } invalid[] = {
      {"\xff", L"\ufffd"},
      {"\xc3", L"\ufffd"},
      {"\xc0\xaf", L"\ufffd"},          // overlong
      {"\xed\xa0\x80", L"\ufffd"},      // surrogate
      {"\xe2\x82x", L"\ufffdx"},        // cut short
  };
  for (const auto& row : invalid) EXPECT_EQ(lomund::Utf8ToWide(row.in), row.out);
  EXPECT_EQ(lomund::WideToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xef\xbf\xbd");
}

}  // namespace
