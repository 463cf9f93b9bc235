#include "lomund/json_depth.h"

namespace lomund {

// Reports whether JSON opens more nested arrays or objects than limit, in one scan without
// parsing. Brackets inside strings are ignored, and escapes are tracked so that \" does not end a
// string. Stray closers never take the depth below zero. For example, with limit 1, "[[1]]"
// returns true at the second '['.
bool JsonNestsDeeperThan(std::string_view text, std::size_t limit) noexcept {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

}  // namespace lomund
