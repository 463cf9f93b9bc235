#pragma once
// A bound on how deeply a JSON text nests, checked before it is parsed:
// working on a value nested thousands of levels deep (copying, printing,
// freeing it) recurses once per level and can exhaust the stack.

#include <cstddef>
#include <string_view>

namespace lomund {

// Deeper than any message the program exchanges.
inline constexpr std::size_t kMaxJsonDepth = 32;

// Whether arrays and objects in the text nest more than `limit` levels deep.
// Brackets inside strings do not count; the text need not be valid JSON.
bool JsonNestsDeeperThan(std::string_view text, std::size_t limit = kMaxJsonDepth) noexcept;

}  // namespace lomund
