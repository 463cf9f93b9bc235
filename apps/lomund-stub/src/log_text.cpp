/*
 * MakeLoggable copies the text unit by unit, counting scheme characters as it goes. When "://"
 * follows at least one of them, it skips the user info up to the last "@" in the authority.
 */
#include "log_text.h"

namespace {

bool IsControl(Unit unit) { return unit < 0x20 || unit == 0x7F; }

bool IsSchemeUnit(Unit unit) {
  return (unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z') || (unit >= u'0' && unit <= u'9') ||
         unit == u'+' || unit == u'-' || unit == u'.';
}

// An authority runs to the next "/", "?", "#", blank or control character.
bool EndsAuthority(Unit unit) { return unit == 0 || unit == u'/' || unit == u'?' || unit == u'#' || unit == u' ' || IsControl(unit); }

}  // namespace

void MakeLoggable(const Unit* text, Unit* out, std::size_t capacity) {
  if (capacity == 0) return;
  std::size_t length = 0;
  // How many scheme characters lead up to the current position.
  std::size_t scheme_length = 0;
  for (const Unit* at = text; *at != 0 && length + 1 < capacity;) {
    // A "://" with no scheme character before it is copied as plain text.
    if (scheme_length > 0 && StartsWithText(at, u"://")) {
      for (int i = 0; i < 3 && length + 1 < capacity; ++i) out[length++] = *at++;
      const Unit* after_user = nullptr;
      for (const Unit* end = at; !EndsAuthority(*end); ++end) {
        if (*end == u'@') after_user = end + 1;
      }
      if (after_user != nullptr) at = after_user;
      scheme_length = 0;
      continue;
    }
    scheme_length = IsSchemeUnit(*at) ? scheme_length + 1 : 0;
    out[length++] = IsControl(*at) ? u'?' : *at;
    ++at;
  }
  out[length] = 0;
}
