#pragma once
// UTF-8 <-> UTF-32 (wchar_t) conversion that does not depend on the locale.
// Invalid input becomes U+FFFD.

#include <string>
#include <string_view>

namespace lomund {

std::string WideToUtf8(std::wstring_view text);
std::wstring Utf8ToWide(std::string_view text);

}  // namespace lomund
