#include "lomund/platform/draw/text.h"

#include <glib.h>

#include <limits>

namespace lomund::platform::draw {

bool IsDrawableText(std::string_view utf8) {
  if (utf8.size() > static_cast<std::size_t>(std::numeric_limits<gssize>::max())) return false;
  // With an explicit length a NUL byte fails the check as well.
  return g_utf8_validate(utf8.data(), static_cast<gssize>(utf8.size()), nullptr) != FALSE;
}

}  // namespace lomund::platform::draw
