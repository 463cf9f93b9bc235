// Outside text made fit for a log: no control character ever comes out, and
// a password in the user info of a URL never does, whatever text surrounds
// the URL and whatever its user name and host hold.
//
// Input: the text before the URL, the scheme, the user name, the host and
// the text after it, separated by zero bytes.

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "lomund/log_text.h"

namespace {

constexpr std::string_view kPassword = "Pw0rd-ZZ9";

std::size_t Count(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

bool IsControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

// What a scheme, user name or host may hold here: never the end of the
// authority, and for the scheme only letters.
std::string Filtered(std::string_view text, bool scheme) {
  std::string kept;
  for (const char c : text) {
    if (scheme ? (c >= 'a' && c <= 'z') : !(IsControl(c) || c == ' ' || c == '/' || c == '?' || c == '#' || c == '@')) {
      kept += c;
    }
  }
  return kept;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string shown = lomund::OutsideTextForLog(input);
  LOMUND_FUZZ_CHECK(std::none_of(shown.begin(), shown.end(), IsControl));

  std::array<std::string_view, 5> parts{};  // before, scheme, user, host, after
  std::string_view rest = input;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto end = i + 1 < parts.size() ? rest.find('\0') : std::string_view::npos;
    parts[i] = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  std::string scheme = Filtered(parts[1], true);
  if (scheme.empty()) scheme = "rtsp";
  const std::string url = scheme + "://" + Filtered(parts[2], false) + ":" + std::string(kPassword) + "@" +
                          Filtered(parts[3], false);
  const std::string text = std::string(parts[0]) + url + std::string(parts[4]);
  const std::size_t elsewhere = Count(text, kPassword) - 1;
  LOMUND_FUZZ_CHECK(Count(lomund::OutsideTextForLog(text), kPassword) <= elsewhere);
  const std::string url_and_after = url + std::string(parts[4]);
  LOMUND_FUZZ_CHECK(Count(lomund::RedactUrl(url_and_after), kPassword) <= Count(url_and_after, kPassword) - 1);
  return 0;
}
