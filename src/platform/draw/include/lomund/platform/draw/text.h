#pragma once
// Which texts can be drawn at all.

#include <string_view>

namespace lomund::platform::draw {

// True for well-formed UTF-8 without NUL characters. Text that fails this is
// never handed to the text layout.
bool IsDrawableText(std::string_view utf8);

}  // namespace lomund::platform::draw
