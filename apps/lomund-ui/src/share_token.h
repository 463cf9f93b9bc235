#pragma once

#include <string>

namespace lomund::ui {

// The share code of a link: the text after "://" and `prefix` (compared byte
// for byte; any scheme), up to the first of "?", "#", "/" and "&". Empty when
// the link is not a share link.
std::string ExtractShareToken(const std::string& link, const std::string& prefix);

}  // namespace lomund::ui
