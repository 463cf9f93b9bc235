#include "lomund/platform/sys/wine_registry.h"

#include <algorithm>
#include <fstream>

#include "lomund/platform/sys/vrchat_prefix.h"

namespace lomund::platform {
namespace {

constexpr std::string_view kHeader = "WINE REGISTRY Version 2";
// Lines and values beyond these sizes are not VRChat's preferences; they are
// skipped so that a damaged file cannot take unbounded memory.
constexpr std::size_t kMaxLine = 1 << 20;
constexpr std::size_t kMaxData = 1 << 20;

// Reads one line without its line feed (and carriage return). False at the
// end of the input. An over-long line comes back empty with `overlong` set.
bool ReadLine(std::istream& in, std::string& line, bool& overlong) {
  line.clear();
  overlong = false;
  bool any = false;
  std::streambuf& buffer = *in.rdbuf();
  for (int c = buffer.sbumpc(); c != std::char_traits<char>::eof(); c = buffer.sbumpc()) {
    any = true;
    if (c == '\n') break;
    if (line.size() < kMaxLine) {
      line.push_back(static_cast<char>(c));
    } else {
      overlong = true;
    }
  }
  if (overlong) line.clear();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return any;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads Wine's escaped text from `text` at `pos` up to the unescaped
// `terminator`, leaving `pos` just after it. False when it never comes.
bool ReadEscaped(std::string_view text, std::size_t& pos, char terminator, std::u16string& out) {
  out.clear();
  while (pos < text.size()) {
    const char c = text[pos++];
    if (c == terminator) return true;
    if (c != '\\' || pos >= text.size()) {
      out.push_back(static_cast<unsigned char>(c));
      continue;
    }
    const char e = text[pos++];
    switch (e) {
      case 'a': out.push_back(u'\a'); break;
      case 'b': out.push_back(u'\b'); break;
      case 'e': out.push_back(0x1B); break;
      case 'f': out.push_back(u'\f'); break;
      case 'n': out.push_back(u'\n'); break;
      case 'r': out.push_back(u'\r'); break;
      case 't': out.push_back(u'\t'); break;
      case 'v': out.push_back(u'\v'); break;
      case 'x': {
        char16_t unit = 0;
        int digits = 0;
        for (; digits < 4 && pos < text.size() && HexDigit(text[pos]) >= 0; ++digits) {
          unit = static_cast<char16_t>(unit * 16 + HexDigit(text[pos++]));
        }
        out.push_back(digits ? unit : u'x');
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          char16_t unit = static_cast<char16_t>(e - '0');
          for (int digits = 1; digits < 3 && pos < text.size() && text[pos] >= '0' && text[pos] <= '7'; ++digits) {
            unit = static_cast<char16_t>(unit * 8 + (text[pos++] - '0'));
          }
          out.push_back(unit);
        } else {
          out.push_back(static_cast<unsigned char>(e));
        }
    }
  }
  return false;
}

char16_t FoldCase(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool EqualIgnoringCase(std::u16string_view a, std::u16string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char16_t x, char16_t y) { return FoldCase(x) == FoldCase(y); });
}

std::vector<std::uint8_t> Utf16Bytes(std::u16string_view text) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve((text.size() + 1) * 2);
  for (const char16_t unit : text) {
    bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

// The hex digits of `digits` as a number; false on any other character.
bool ParseHexNumber(std::string_view digits, std::uint32_t& number) {
  number = 0;
  for (const char c : digits) {
    if (HexDigit(c) < 0) return false;
    number = number * 16 + static_cast<std::uint32_t>(HexDigit(c));
  }
  return true;
}

// The escaped text from `pos` up to its closing quote as a value of `type`,
// kept as Windows keeps strings: UTF-16 with a terminating NUL.
bool ParseString(std::string_view text, std::size_t pos, std::uint32_t type, RegValue& value) {
  std::u16string string;
  if (!ReadEscaped(text, pos, '"', string)) return false;
  value.type = type;
  value.data = Utf16Bytes(string);
  return true;
}

// Appends the comma-separated hex bytes of `text`; false on anything else.
bool AppendHexBytes(std::string_view text, std::vector<std::uint8_t>& data) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] == ',' || text[pos] == ' ') {
      ++pos;
      continue;
    }
    if (pos + 1 >= text.size() || HexDigit(text[pos]) < 0 || HexDigit(text[pos + 1]) < 0) return false;
    if (data.size() >= kMaxData) return false;
    data.push_back(static_cast<std::uint8_t>(HexDigit(text[pos]) * 16 + HexDigit(text[pos + 1])));
    pos += 2;
  }
  return true;
}

// Parses the data after "=" of a value line; hex data may continue on the
// following lines after a trailing '\'. False for a form it does not know.
bool ParseData(std::istream& in, std::string_view text, RegValue& value) {
  if (text.starts_with('"')) return ParseString(text, 1, kRegSz, value);
  if (text.starts_with("str(")) {
    const std::size_t close = text.find("):\"");
    std::uint32_t type = 0;
    if (close == std::string_view::npos || !ParseHexNumber(text.substr(4, close - 4), type)) return false;
    return ParseString(text, close + 3, type, value);
  }
  if (text.starts_with("dword:")) {
    const std::string_view digits = text.substr(6);
    std::uint32_t number = 0;
    if (digits.size() != 8 || !ParseHexNumber(digits, number)) return false;
    value.type = kRegDword;
    value.data = {static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(number >> 8),
                  static_cast<std::uint8_t>(number >> 16), static_cast<std::uint8_t>(number >> 24)};
    return true;
  }
  std::size_t colon = 0;
  if (text.starts_with("hex:")) {
    value.type = kRegBinary;
    colon = 3;
  } else if (text.starts_with("hex(")) {
    const std::size_t close = text.find("):");
    if (close == std::string_view::npos || close == 4) return false;
    std::uint32_t type = 0;
    for (const char c : text.substr(4, close - 4)) {
      if (HexDigit(c) < 0 || type > 0x0FFFFFFF) return false;
      type = type * 16 + static_cast<std::uint32_t>(HexDigit(c));
    }
    value.type = type;
    colon = close + 1;
  } else {
    return false;
  }
  std::string_view bytes = text.substr(colon + 1);
  std::string continuation;
  bool overlong = false;
  while (bytes.ends_with('\\')) {
    if (!AppendHexBytes(bytes.substr(0, bytes.size() - 1), value.data)) return false;
    if (!ReadLine(in, continuation, overlong) || overlong) return false;
    bytes = continuation;
  }
  return AppendHexBytes(bytes, value.data);
}

}  // namespace

std::optional<RegKey> RegKey::Read(std::istream& in, std::u16string_view path) {
  std::string line;
  bool overlong = false;
  if (!ReadLine(in, line, overlong) || line != kHeader) return std::nullopt;
  std::optional<RegKey> key;
  std::u16string text;
  while (ReadLine(in, line, overlong)) {
    if (line.starts_with('[')) {
      if (key) break;  // a key's values are all in its own section
      std::size_t pos = 1;
      if (ReadEscaped(line, pos, ']', text) && EqualIgnoringCase(text, path)) key.emplace();
      continue;
    }
    if (!key) continue;
    RegValue value;
    std::size_t pos = 0;
    if (line.starts_with("@=")) {
      pos = 2;
    } else if (line.starts_with('"')) {
      pos = 1;
      if (!ReadEscaped(line, pos, '"', value.name) || pos >= line.size() || line[pos] != '=') continue;
      ++pos;
    } else {
      continue;  // blank lines, "#time=" and other metadata
    }
    if (ParseData(in, std::string_view(line).substr(pos), value)) key->values_.push_back(std::move(value));
  }
  return key;
}

std::optional<RegKey> RegKey::Open(const std::filesystem::path& file, std::u16string_view path) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return Read(in, path);
}

const RegValue* RegKey::Find(std::u16string_view name) const {
  const auto found = std::find_if(values_.begin(), values_.end(),
                                  [&](const RegValue& value) { return EqualIgnoringCase(value.name, name); });
  return found == values_.end() ? nullptr : &*found;
}

std::filesystem::path CurrentUserRegistryFile() {
  const std::filesystem::path prefix = FindVRChatPrefix(PrefixSearchFromEnvironment());
  return prefix.empty() ? prefix : prefix / "user.reg";
}

}  // namespace lomund::platform
