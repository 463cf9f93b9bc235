#include "lomund/log_text.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "lomund/control_character.h"

namespace lomund {
namespace {

constexpr std::string_view kAuthorityEnd = "/?#";

// Schemes written without "//" before their authority.
bool IsOpaqueAuthorityScheme(std::string_view scheme) {
  constexpr std::array<std::string_view, 4> kSchemes = {"stun", "stuns", "turn", "turns"};
  return std::any_of(kSchemes.begin(), kSchemes.end(), [&](std::string_view known) {
    return std::equal(scheme.begin(), scheme.end(), known.begin(), known.end(),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  });
}

// Where the authority of `url` begins.
std::size_t AuthorityStart(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return 0;
  if (url.substr(colon, 3) == "://") return colon + 3;
  return IsOpaqueAuthorityScheme(url.substr(0, colon)) ? colon + 1 : 0;
}

bool IsSchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::string RedactUrl(std::string_view url) {
  const std::size_t authority = AuthorityStart(url);
  // A "scheme://" URL has a path after its authority that may hold '@'. The
  // ICE forms have none, and their password may hold '/', '?' or '#'.
  const bool hierarchical = authority >= 3 && url.substr(authority - 3, 3) == "://";
  const std::size_t authority_end =
      hierarchical ? std::min(url.find_first_of(kAuthorityEnd, authority), url.size()) : url.size();
  const std::size_t at = url.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(url);
  std::string shown(url.substr(0, authority));
  shown += url.substr(at + 1);
  return shown;
}

std::string OutsideTextForLog(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  std::size_t done = 0;
  // Each "scheme://" starts a URL whose authority runs to the next '/', '?',
  // '#', blank or control character.
  for (std::size_t mark = text.find("://"); mark != std::string_view::npos; mark = text.find("://", mark + 3)) {
    std::size_t scheme = mark;
    while (scheme > done && IsSchemeChar(text[scheme - 1])) --scheme;
    if (scheme == mark) continue;
    const std::size_t authority = mark + 3;
    std::size_t end = authority;
    while (end < text.size() && kAuthorityEnd.find(text[end]) == std::string_view::npos && text[end] != ' ' &&
           !IsControlCharacter(text[end])) {
      ++end;
    }
    const std::size_t at = text.substr(authority, end - authority).rfind('@');
    shown += text.substr(done, authority - done);
    done = at == std::string_view::npos ? authority : authority + at + 1;
  }
  shown += text.substr(done);
  std::replace_if(shown.begin(), shown.end(), IsControlCharacter, kControlCharacterShown);
  return shown;
}

}  // namespace lomund
