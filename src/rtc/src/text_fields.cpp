/*
 * Splits and compares SDP field text as views into the caller's string, with no copying.
 */
#include "text_fields.h"

#include <algorithm>
#include <cctype>

namespace lomund::rtc {

// Spaces and tabs separate words, so "a  b\t" gives {"a", "b"} and a blank line gives an empty
// vector.
std::vector<std::string_view> SplitWords(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (true) {
    at = text.find_first_not_of(" \t", at);
    if (at == std::string_view::npos) break;
    // For the last word find_first_of gives npos, and std::min turns that into the text's end.
    const std::size_t end = std::min(text.find_first_of(" \t", at), text.size());
    words.push_back(text.substr(at, end - at));
    at = end;
  }
  return words;
}

bool IsRtpProtocol(std::string_view protocol) { return protocol.find("RTP/") != std::string_view::npos; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  // Texts of different lengths compare unequal; the unsigned char cast keeps tolower's argument in
  // range.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

bool EndsWithIgnoringCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && EqualsIgnoringCase(text.substr(text.size() - suffix.size()), suffix);
}

}  // namespace lomund::rtc
