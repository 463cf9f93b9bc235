// Small readers for the fields of SDP lines.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace lomund::rtc {

// The words of a line, split at runs of blanks.
std::vector<std::string_view> SplitWords(std::string_view text);

// An unsigned decimal number of the whole text (digits only), within T's range.
template <typename T>
std::optional<T> ParseDecimal(std::string_view text) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return std::nullopt;
  T value{};
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc{} || stop != end) return std::nullopt;
  return value;
}

// Whether an m-line's protocol carries RTP, so its formats are payload types.
bool IsRtpProtocol(std::string_view protocol);

bool EqualsIgnoringCase(std::string_view a, std::string_view b);
bool EndsWithIgnoringCase(std::string_view text, std::string_view suffix);

}  // namespace lomund::rtc
