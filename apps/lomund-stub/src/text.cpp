/*
 * Works on null-terminated UTF-16 buffers whose capacities count the terminator. AppendBounded
 * cuts text at capacity-1 units, while AppendWhole and both converters are all-or-nothing;
 * CopyTrimmed chains AppendBounded and TrimTrailing. The converters go through code points:
 * DecodeUtf8 turns each well-formed UTF-8 sequence into one code point and each bad byte into
 * U+FFFD. Utf8ToUtf16 splits code points above U+FFFF into surrogate pairs, which Utf16ToUtf8
 * joins again.
 */
#include "text.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsTrailingSpace(Unit unit) { return unit == u'\t' || unit == u'\n' || unit == u'\r' || unit == u' '; }

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Decodes one code point at bytes[*at], advancing *at; an invalid sequence
// gives U+FFFD and advances by one byte.
char32_t DecodeUtf8(const unsigned char* bytes, std::size_t count, std::size_t* at) {
  // Lead bytes 0xC0, 0xC1 and 0xF5 to 0xFF are refused outright, as are stray continuation bytes
  // 0x80 to 0xBF.
  const unsigned char lead = bytes[*at];
  std::size_t length = 0;
  char32_t code = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    *at += 1;
    return lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07, minimum = 0x10000;
  } else {
    *at += 1;
    return kReplacement;
  }
  if (*at + length > count) {
    *at += 1;
    return kReplacement;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (!IsContinuation(bytes[*at + i])) {
      *at += 1;
      return kReplacement;
    }
    // Example: E2 82 AC starts with 0x2, then becomes 0x82, then 0x20AC.
    code = (code << 6) | (bytes[*at + i] & 0x3F);
  }
  // Catches overlong forms the lead byte cannot exclude (E0 80 80 decodes to 0, below 0x800), code
  // points above U+10FFFF and encoded surrogates.
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    *at += 1;
    return kReplacement;
  }
  *at += length;
  return code;
}

}  // namespace

std::size_t TextLength(const Unit* text) {
  std::size_t length = 0;
  while (text[length] != 0) ++length;
  return length;
}

std::size_t AppendBounded(Unit* dst, std::size_t capacity, const Unit* src) {
  if (capacity == 0) return 0;
  std::size_t length = TextLength(dst);
  while (*src != 0 && length + 1 < capacity) dst[length++] = *src++;
  dst[length] = 0;
  return length;
}

bool AppendWhole(Unit* dst, std::size_t capacity, std::size_t* length, const Unit* src) {
  const std::size_t add = TextLength(src);
  // The caller keeps *length, so dst is not rescanned; with capacity 6 and *length 3, a two-unit
  // src fits and a three-unit src does not.
  if (*length + add + 1 > capacity) return false;
  for (std::size_t i = 0; i < add; ++i) dst[*length + i] = src[i];
  *length += add;
  dst[*length] = 0;
  return true;
}

std::size_t TrimTrailing(Unit* text) {
  std::size_t length = TextLength(text);
  while (length > 0 && IsTrailingSpace(text[length - 1])) text[--length] = 0;
  return length;
}

std::size_t CopyTrimmed(Unit* dst, std::size_t capacity, const Unit* src) {
  if (capacity == 0) return 0;
  dst[0] = 0;
  AppendBounded(dst, capacity, src);
  return TrimTrailing(dst);
}

bool ContainsText(const Unit* text, const Unit* part) {
  if (*part == 0) return false;
  for (; *text != 0; ++text) {
    if (StartsWithText(text, part)) return true;
  }
  return false;
}

bool StartsWithText(const Unit* text, const Unit* prefix) {
  for (; *prefix != 0; ++text, ++prefix) {
    // A text shorter than the prefix stops at its terminator, which differs from the nonzero
    // prefix unit.
    if (*text != *prefix) return false;
  }
  return true;
}

bool SameText(const Unit* a, const Unit* b) {
  for (; *a != 0 && *a == *b; ++a, ++b) {
  }
  // The loop stops at the first difference or at the end of a, so the texts match only when both
  // end together.
  return *a == *b;
}

Unit AsciiLower(Unit unit) { return unit >= u'A' && unit <= u'Z' ? static_cast<Unit>(unit - u'A' + u'a') : unit; }

std::size_t Utf8ToUtf16(const char* bytes, std::size_t count, Unit* out, std::size_t capacity) {
  if (capacity == 0) return 0;
  out[0] = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes);
  std::size_t length = 0;
  for (std::size_t at = 0; at < count;) {
    const char32_t code = DecodeUtf8(data, count, &at);
    const std::size_t units = code >= 0x10000 ? 2 : 1;
    if (length + units + 1 > capacity) {
      out[0] = 0;
      return 0;
    }
    if (units == 2) {
      // Example: U+1F600 minus 0x10000 is 0xF600; its top bits 0x3D give D83D and its low ten bits
      // 0x200 give DE00.
      out[length++] = static_cast<Unit>(0xD800 + ((code - 0x10000) >> 10));
      out[length++] = static_cast<Unit>(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      out[length++] = static_cast<Unit>(code);
    }
  }
  out[length] = 0;
  return length;
}

std::size_t Utf16ToUtf8(const Unit* text, char* out, std::size_t capacity) {
  if (capacity == 0) return 0;
  out[0] = 0;
  std::size_t length = 0;
  for (; *text != 0; ++text) {
    char32_t code = *text;
    // At the last unit, text[1] is the terminator, which fails the low-surrogate test, so a
    // trailing high surrogate becomes U+FFFD without reading past the string.
    if (code >= 0xD800 && code <= 0xDBFF && text[1] >= 0xDC00 && text[1] <= 0xDFFF) {
      code = 0x10000 + ((code - 0xD800) << 10) + (text[1] - 0xDC00);
      ++text;
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      code = kReplacement;
    }
    unsigned char encoded[4];
    std::size_t size = 0;
    if (code < 0x80) {
      encoded[size++] = static_cast<unsigned char>(code);
    } else if (code < 0x800) {
      encoded[size++] = static_cast<unsigned char>(0xC0 | (code >> 6));
      encoded[size++] = static_cast<unsigned char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      encoded[size++] = static_cast<unsigned char>(0xE0 | (code >> 12));
      encoded[size++] = static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3F));
      encoded[size++] = static_cast<unsigned char>(0x80 | (code & 0x3F));
    } else {
      encoded[size++] = static_cast<unsigned char>(0xF0 | (code >> 18));
      encoded[size++] = static_cast<unsigned char>(0x80 | ((code >> 12) & 0x3F));
      encoded[size++] = static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3F));
      encoded[size++] = static_cast<unsigned char>(0x80 | (code & 0x3F));
    }
    if (length + size + 1 > capacity) {
      out[0] = 0;
      return 0;
    }
    for (std::size_t i = 0; i < size; ++i) out[length++] = static_cast<char>(encoded[i]);
  }
  out[length] = 0;
  return length;
}
