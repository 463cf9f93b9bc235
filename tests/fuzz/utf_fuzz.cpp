// The UTF conversions on any input: lomund-ui's UTF-8 <-> UTF-32 and the
// stub's UTF-8 <-> UTF-16 with any buffer capacity. Every result is valid
// text, invalid input becomes U+FFFD, and valid text comes back unchanged.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "lomund/utf.h"
#include "text.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Unicode scalar values: up to 0x10FFFF, leaving out the surrogate range 0xD800–0xDFFF.
bool IsScalar(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// Decoding arbitrary bytes must give only scalars, and a second decode after re-encoding must
// agree. When no U+FFFD appears, re-encoding reproduces the input byte for byte.
void CheckUtf32(std::string_view bytes) {
  const std::wstring wide = lomund::Utf8ToWide(bytes);
  for (const wchar_t c : wide) LOMUND_FUZZ_CHECK(IsScalar(static_cast<char32_t>(c)));
  const std::string again = lomund::WideToUtf8(wide);
  LOMUND_FUZZ_CHECK(lomund::Utf8ToWide(again) == wide);
  if (wide.find(static_cast<wchar_t>(kReplacement)) == std::wstring::npos) {
    LOMUND_FUZZ_CHECK(again == bytes);
  }
}

// Raw wide units may hold any value. Each non-scalar is expected to survive encoding and decoding
// as U+FFFD, and every other unit unchanged.
void CheckFromUtf32(std::wstring_view wide) {
  std::wstring expected(wide);
  for (wchar_t& c : expected) {
    if (!IsScalar(static_cast<char32_t>(c))) c = static_cast<wchar_t>(kReplacement);
  }
  LOMUND_FUZZ_CHECK(lomund::Utf8ToWide(lomund::WideToUtf8(wide)) == expected);
}

// The UTF-16 text with each lone surrogate as U+FFFD, up to the first zero.
std::u16string WithoutLoneSurrogates(const std::u16string& text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size() && text[i] != 0; ++i) {
    const char16_t c = text[i];
    // Only a high surrogate directly followed by a low one is kept as a pair. For example, {D800,
    // 0041} becomes {FFFD, 0041}, and {D800, DC00} stays.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      out += c;
      out += text[++i];
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      out += static_cast<char16_t>(kReplacement);
    } else {
      out += c;
    }
  }
  return out;
}

// With capacity 0 nothing may be written at all. Otherwise the result must end in a zero inside
// the capacity.
void CheckUtf16(std::string_view bytes, std::size_t capacity) {
  std::vector<Unit> units(capacity + 1, u'#');  // one guard unit past the capacity
  const std::size_t written = Utf8ToUtf16(bytes.data(), bytes.size(), units.data(), capacity);
  LOMUND_FUZZ_CHECK(units[capacity] == u'#');
  if (capacity == 0) return;
  LOMUND_FUZZ_CHECK(written < capacity);
  LOMUND_FUZZ_CHECK(units[written] == 0);
  if (written == 0) return;
  const std::u16string text(units.data(), written);
  const std::u16string clean = WithoutLoneSurrogates(text);
  // A decoded zero unit cuts the cleaned copy short, so only then may the sizes differ. Otherwise
  // the decoder left no lone surrogates.
  LOMUND_FUZZ_CHECK(clean.size() == written || text.find(u'\0') != std::u16string::npos);

  // Three bytes per unit plus a terminator covers every case, because a surrogate pair is two
  // units giving four bytes.
  std::vector<char> back(written * 3 + 1, '#');
  const std::size_t length = Utf16ToUtf8(units.data(), back.data(), back.size());
  if (text.find(u'\0') == std::u16string::npos) {
    LOMUND_FUZZ_CHECK(length > 0);
  }
  LOMUND_FUZZ_CHECK(length < back.size() && back[length] == '\0');
  std::vector<Unit> again(written + 1, u'#');
  if (length > 0) {
    LOMUND_FUZZ_CHECK(Utf8ToUtf16(back.data(), length, again.data(), again.size()) == clean.size());
    LOMUND_FUZZ_CHECK(std::u16string(again.data(), clean.size()) == clean);
  }
}

// Either nothing or the whole text may come out: non-empty output must decode to the full cleaned
// text. A conversion that does not fit the capacity therefore has to write zero bytes.
void CheckFromUtf16(const std::u16string& text, std::size_t capacity) {
  std::vector<char> bytes(capacity + 1, '#');
  const std::size_t length = Utf16ToUtf8(text.c_str(), bytes.data(), capacity);
  LOMUND_FUZZ_CHECK(bytes[capacity] == '#');
  if (capacity == 0) return;
  LOMUND_FUZZ_CHECK(length < capacity && bytes[length] == '\0');
  if (length == 0) return;
  const std::u16string expected = WithoutLoneSurrogates(text);
  std::vector<Unit> units(expected.size() + 1, u'#');
  LOMUND_FUZZ_CHECK(Utf8ToUtf16(bytes.data(), length, units.data(), units.size()) == expected.size());
  LOMUND_FUZZ_CHECK(std::u16string(units.data(), expected.size()) == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::size_t capacity = input.ConsumeIntegralInRange<std::size_t>(0, 300);
  const std::string bytes = input.ConsumeRemainingBytesAsString();
  CheckUtf32(bytes);
  CheckUtf16(bytes, capacity);

  // The same bytes are reread as wide and UTF-16 units, and leftover bytes that do not fill a unit
  // are dropped. For example, 7 bytes give three char16_t units.
  std::wstring wide(bytes.size() / sizeof(wchar_t), L'\0');
  std::memcpy(wide.data(), bytes.data(), wide.size() * sizeof(wchar_t));
  CheckFromUtf32(wide);
  std::u16string text(bytes.size() / sizeof(char16_t), u'\0');
  std::memcpy(text.data(), bytes.data(), text.size() * sizeof(char16_t));
  CheckFromUtf16(text, capacity);
  return 0;
}
