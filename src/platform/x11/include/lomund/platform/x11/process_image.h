#pragma once
// The program behind a window's process id.

#include <cstdint>
#include <string>

namespace lomund::platform::x11 {

// The executable's file name, without a trailing " (deleted)"; empty for pid
// 0, a gone process or one whose executable cannot be read (another user's).
std::string ProcessImageName(std::uint32_t pid);

}  // namespace lomund::platform::x11
