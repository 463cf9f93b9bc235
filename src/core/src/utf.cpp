/*
 * Converts between wide strings and UTF-8. WideToUtf8 treats each wchar_t as one code point, so
 * surrogate halves each become U+FFFD. Utf8ToWide decodes one sequence at a time. Both directions
 * replace anything that is not a Unicode scalar value with U+FFFD and never fail.
 */
#include "lomund/utf.h"

#include <cstdint>

namespace lomund {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsScalar(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

void AppendUtf8(std::string& out, char32_t c) {
  // Surrogates and values above U+10FFFF become U+FFFD, which is then encoded by the three-byte
  // branch.
  if (!IsScalar(c)) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    // For example, U+1F600 gives the bytes F0 9F 98 80.
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

std::string WideToUtf8(std::wstring_view text) {
  std::string out;
  // One byte per character is reserved, which is enough for ASCII; longer encodings grow the
  // string as needed.
  out.reserve(text.size());
  for (const wchar_t c : text) AppendUtf8(out, static_cast<char32_t>(c));
  return out;
}

std::wstring Utf8ToWide(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    int length = 0;
    char32_t c = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
      length = 1, c = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, c = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, c = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, c = lead & 0x07, minimum = 0x10000;
    } else {
      // A stray continuation byte, or a lead byte of 0xF8 or above, gives one U+FFFD and advances
      // a single byte.
      out.push_back(static_cast<wchar_t>(kReplacement));
      ++i;
      continue;
    }
    int taken = 1;
    // Stops at the end of the text or at the first byte that is not a continuation byte. That byte
    // is then decoded as a new lead.
    while (taken < length && i + taken < text.size() &&
           (static_cast<std::uint8_t>(text[i + taken]) & 0xC0) == 0x80) {
      c = (c << 6) | (static_cast<std::uint8_t>(text[i + taken]) & 0x3F);
      ++taken;
    }
    // Truncated sequences, overlong forms (C0 80 decodes to 0, below the minimum of 0x80),
    // surrogates and values above U+10FFFF each become one U+FFFD. That U+FFFD covers only the
    // bytes consumed.
    if (taken < length || c < minimum || !IsScalar(c)) c = kReplacement;
    out.push_back(static_cast<wchar_t>(c));
    i += static_cast<std::size_t>(taken);
  }
  return out;
}

}  // namespace lomund
